// cloudmove-tiles' bookkeeping as plain functions: the shard hash, the
// manifest and the resume set, the retry rounds, the job log, the job's end
// and the probe. The end-to-end surveys are tiles_test.sh and its kin.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "jobs.h"
#include "manifest.h"
#include "probe.h"
#include "survey.h"

namespace {

using tiles::JobEnd;
using tiles::Verdict;

// The hashes that the shell runner computed (in perl, with exact steps) for
// these paths: running surveys keep their split.
TEST(TilesShards, SameSlicesAsTheShellRunner) {
    // Each case pairs a tile path, as it lies under the survey, with the hash that the shell
    // runner gave it.
    struct Case {
        const char *tile;
        uint32_t hash;
    };
    // The paths carry spaces, quotes, shell signs, non-ASCII bytes and an upper-case name, so that
    // the hash works on the raw bytes of the path.
    const Case cases[] = {
        {"north/n1.las", 3335870914u},
        {"a b.las", 3645269064u},
        {"it's $HOME \"q\" \xc3\xbc/back`tick`.las", 1649202946u},
        {"upper/A.LAS", 4241248737u},
        {"x", 4245442695u},
        {"", 2166136261u},
    };
    // For every count of slices from 1 to 16, exactly one slice takes the tile, and it is hash % n
    // + 1. For "x", 4245442695 is odd, so of two slices it falls in slice 2; its digits sum to 45,
    // so of three it falls in slice 1.
    for (const Case &c : cases) {
        EXPECT_EQ(tiles::shard_hash(c.tile), c.hash) << c.tile;
        for (uint32_t n = 1; n <= 16; ++n) {
            int slices = 0;
            for (uint32_t k = 1; k <= n; ++k) slices += tiles::in_shard(c.tile, k, n) ? 1 : 0;
            EXPECT_EQ(slices, 1) << c.tile << " in " << n << " slices";
            EXPECT_TRUE(tiles::in_shard(c.tile, c.hash % n + 1, n)) << c.tile;
        }
    }
}

// Any case of ".las" at the very end makes a tile name, even with nothing before it; another
// extension, a further suffix, a missing dot or a trailing space does not.
TEST(TilesShards, TileNames) {
    for (const char *name : {"a.las", "A.LAS", "b.Las", ".las", "x.lAs"}) {
        EXPECT_TRUE(tiles::is_tile_name(name)) << name;
    }
    for (const char *name : {"las", "a.laz", "a.las.bak", "alas", "a.las "}) {
        EXPECT_FALSE(tiles::is_tile_name(name)) << name;
    }
}

// The manifest's numbers are the texts the shell runner wrote (its awk gave
// these), so that a survey it began compares equal.
TEST(TilesManifest, NumberTexts) {
    struct Case {
        double value;
        const char *text;
    };
    // Whole values are written with no decimal point, -0 keeps its sign, and very large values are
    // written with "e+".
    const Case cases[] = {
        {100, "100"},
        {-50, "-50"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {5403230, "5403230"},
        {30.000000000000004, "30.000000000000004"},
        {1.0 / 3, "0.3333333333333333"},
        {1e300, "1e+300"},
        {1e-320, "9.99988867182683e-321"},
        {0.0, "0"},
        {-0.0, "-0"},
    };
    // The expected text doubles as the failure message, to show which case went wrong.
    for (const Case &c : cases) EXPECT_EQ(tiles::number_text(c.value), c.text) << c.text;
}

TEST(TilesManifest, WrittenAndReadBack) {
    tiles::Manifest m{"1.2.0",
                      "/data/it's survey",
                      "100 -50 2.5 30 512330 5403230",
                      {"a b.las", "north/n1.las", "upper/A.LAS"}};
    // The text is a fixed header line, then the version, input and numbers lines, then "tiles"
    // with their count, then one tile per line. Names with spaces or quotes are written as they
    // stand.
    const std::string text = tiles::format_manifest(m);
    EXPECT_EQ(
        text,
        "cloudmove-tiles survey manifest\nversion 1.2.0\ninput /data/it's survey\n"
        "numbers 100 -50 2.5 30 512330 5403230\ntiles 3\na b.las\nnorth/n1.las\nupper/A.LAS\n");
    tiles::Manifest read;
    // Reading back must give a full read and return each field unchanged.
    ASSERT_EQ(tiles::parse_manifest(text, read), tiles::ManifestText::read);
    EXPECT_EQ(read.version, m.version);
    EXPECT_EQ(read.input, m.input);
    EXPECT_EQ(read.numbers, m.numbers);
    EXPECT_EQ(read.tiles, m.tiles);
}

TEST(TilesManifest, FlawsAreNamed) {
    struct Case {
        const char *text;
        tiles::ManifestText read;
    };
    // An empty text is told apart from one whose first line is not the header, even if that line
    // is blank. A header that stops before the "tiles" line is truncated, while "tiles 0" reads in
    // full without a final newline.
    const Case cases[] = {
        {"", tiles::ManifestText::empty},
        {"\n", tiles::ManifestText::not_ours},
        {"something else\n", tiles::ManifestText::not_ours},
        {"cloudmove-tiles survey manifest\nversion 1.2.0\n", tiles::ManifestText::truncated},
        {"cloudmove-tiles survey manifest\nversion 1.2.0\ninput /a\nnumbers 1 2 3 4 5 6",
         tiles::ManifestText::truncated},
        {"cloudmove-tiles survey manifest\nversion 1.2.0\ninput /a\nnumbers 1 2 3 4 5 6\ntiles 0",
         tiles::ManifestText::read},
    };
    for (const Case &c : cases) {
        tiles::Manifest m;
        EXPECT_EQ(tiles::parse_manifest(c.text, m), c.read) << c.text;
    }
}

// Which tiles a resume moves: a table over what the manifest lists, the last
// record of each tile, and whether its output is complete.
TEST(TilesManifest, ResumeSet) {
    // The order of the slice fixes the indices that resume_set returns.
    const std::vector<std::string> slice{"listed-moved-complete.las",
                                         "listed-moved-incomplete.las",
                                         "listed-failed-complete.las",
                                         "listed-never-run.las",
                                         "added.las",
                                         "added-moved.las",
                                         "added-failed.las"};
    const std::set<std::string> listed{"listed-moved-complete.las", "listed-moved-incomplete.las",
                                       "listed-failed-complete.las", "listed-never-run.las"};
    // For each tile, the last result word read for it.
    std::map<std::string, std::string> last;
    // Records of two runs, read in order: a later line overrides an earlier one.
    tiles::read_results(
        "failed\tlisted-moved-complete.las\nmoved\tlisted-moved-incomplete.las\n"
        "moved\tlisted-failed-complete.las\nmoved\tadded-moved.las\n",
        last);
    // The second run turns listed-moved-complete to moved and listed-failed-complete to failed. It
    // also records added-failed as failed; the expected sets below name no tile for the tabless
    // line.
    tiles::read_results(tiles::result_line(true, "listed-moved-complete.las") +
                            tiles::result_line(false, "listed-failed-complete.las") +
                            tiles::result_line(false, "added-failed.las") +
                            "a line without a tab\n",
                        last);
    // Every output counts as complete except the incomplete one and that of the tile that never
    // ran.
    const auto complete = [&](size_t i) {
        return slice[i].find("incomplete") == std::string::npos &&
               slice[i] != "listed-never-run.las";
    };
    const tiles::ResumeSet set = tiles::resume_set(slice, listed, last, complete);
    // Index 0 (moved, complete) and index 5 (added, moved, complete) are skipped. Index 1 runs for
    // its incomplete output, 2 for its last record being failed, 3 and 4 for having none, and 6
    // for its failure.
    EXPECT_EQ(set.run, (std::vector<size_t>{1, 2, 3, 4, 6}));
    // Only unlisted tiles that run again count as added, so added-moved.las is left out.
    EXPECT_EQ(set.added, (std::vector<std::string>{"added.las", "added-failed.las"}));
}

// The job log is tab-separated with a header. The last column, the command, may hold tabs of its
// own, and a line that is not a job is passed over.
TEST(TilesJobs, JobLog) {
    const std::string log =
        "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n"
        "2\t:\t1797152663.975\t     0.000\t0\t6\t0\t0\ts=0; cloudmove 'a\tb.las'\n"
        "1\tm1-own\t1797152663.992\t     0.010\t0\t18\t255\t0\ts=0; x\n"
        "3\t4/node\t1797152664.004\t     0.001\t0\t6\t0\t9\tcommand\n"
        "not a job\n"
        "4\t:\t1797152664.1";  // still being written
    std::vector<tiles::JobRow> rows;
    const size_t used = tiles::read_job_log(log, rows);
    // The bytes used stop after the last newline, so the unfinished row is left for the next read.
    EXPECT_EQ(used, log.rfind('\n') + 1);
    // Rows keep the order of the file, not of Seq, which is why seq 2 comes first.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].seq, 2u);
    EXPECT_EQ(rows[0].host, ":");
    EXPECT_EQ(rows[0].exitval, 0);
    EXPECT_EQ(rows[1].seq, 1u);
    EXPECT_EQ(rows[1].host, "m1-own");
    EXPECT_EQ(rows[1].exitval, 255);
    EXPECT_EQ(rows[2].host, "4/node");
    EXPECT_EQ(rows[2].signal, 9);
    // The rest, once whole, is read on its own.
    rows.clear();
    const std::string rest = "4\t:\t1\t2\t0\t0\t1\t0\tc\n";
    // Once the row ends in a newline it is read whole and all its bytes count as used.
    EXPECT_EQ(tiles::read_job_log(rest, rows), rest.size());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].exitval, 1);
}

TEST(TilesJobs, JobEnds) {
    struct Case {
        const char *err;
        JobEnd::Kind kind;
        int status;
        const char *said;
    };
    // Only a last line "cloudmove-tiles-job: status N" with N from 0 to 255 means the job ran. The
    // text before it, less the blank line, is kept as what was said. Otherwise the whole text,
    // less its final newline, is kept.
    const Case cases[] = {
        {"\ncloudmove-tiles-job: status 0\n", JobEnd::Kind::ran, 0, ""},
        {"\ncloudmove-tiles-job: status 255\n", JobEnd::Kind::ran, 255, ""},
        {"ssh: warning\n\ncloudmove-tiles-job: status 3\n", JobEnd::Kind::ran, 3, "ssh: warning"},
        {"no line end\ncloudmove-tiles-job: status 1", JobEnd::Kind::ran, 1, "no line end"},
        {"\ncloudmove-tiles-job: no tile\n", JobEnd::Kind::no_tile, 0, ""},
        {"ssh: connect to host m1 port 22: Connection refused\n", JobEnd::Kind::unknown, 0,
         "ssh: connect to host m1 port 22: Connection refused"},
        {"", JobEnd::Kind::unknown, 0, ""},
        // A mark that is not the last line is some program's text.
        {"\ncloudmove-tiles-job: status 0\nthen this\n", JobEnd::Kind::unknown, 0,
         "\ncloudmove-tiles-job: status 0\nthen this"},
        {"\ncloudmove-tiles-job: status 256\n", JobEnd::Kind::unknown, 0,
         "\ncloudmove-tiles-job: status 256"},
        {"\ncloudmove-tiles-job: status x1\n", JobEnd::Kind::unknown, 0,
         "\ncloudmove-tiles-job: status x1"},
    };
    for (const Case &c : cases) {
        const JobEnd end = tiles::read_job_end(c.err);
        EXPECT_EQ(end.kind, c.kind) << c.err;
        // Only a run carries a status worth checking.
        if (c.kind == JobEnd::Kind::ran) {
            EXPECT_EQ(end.status, c.status) << c.err;
        }
        EXPECT_EQ(end.said, c.said) << c.err;
    }
}

// The rounds: a failed connection costs a try, never the tile, until the
// last round; a tile that cloudmove refused fails at once.
TEST(TilesJobs, Rounds) {
    using Next = Verdict::Next;
    struct Case {
        JobEnd::Kind kind;
        int status;
        int round;
        bool outputThere;
        Next next;
        const char *why;
    };
    // A run with status 0 and its output back is placed in any round, while a nonzero status fails
    // at once, output or not. A missing output, a job that found no tile and a job with no result
    // are tried again until round 3. A job with no result is retried even when the output is
    // there.
    const Case cases[] = {
        {JobEnd::Kind::ran, 0, 1, true, Next::place, ""},
        {JobEnd::Kind::ran, 0, 3, true, Next::place, ""},
        {JobEnd::Kind::ran, 255, 1, true, Next::fail, "cloudmove ended with status 255"},
        {JobEnd::Kind::ran, 255, 1, false, Next::fail, "cloudmove ended with status 255"},
        {JobEnd::Kind::ran, 0, 1, false, Next::again, ""},
        {JobEnd::Kind::ran, 0, 2, false, Next::again, ""},
        {JobEnd::Kind::ran, 0, 3, false, Next::fail,
         "cloudmove ended well, but its output did not come back in 3 tries"},
        {JobEnd::Kind::no_tile, 0, 1, false, Next::again, ""},
        {JobEnd::Kind::no_tile, 0, 3, false, Next::fail, "it did not reach m2 in 3 tries"},
        {JobEnd::Kind::unknown, 0, 1, true, Next::again, ""},
        {JobEnd::Kind::unknown, 0, 2, false, Next::again, ""},
        {JobEnd::Kind::unknown, 0, 3, true, Next::fail, "its job gave no result in 3 tries"},
    };
    for (const Case &c : cases) {
        JobEnd end;
        end.kind = c.kind;
        end.status = c.status;
        // The machine name "m2" appears only in the reason given for a tile that never reached it.
        const Verdict v = tiles::decide(end, c.round, "m2", c.outputThere);
        EXPECT_EQ(v.next, c.next) << "round " << c.round << ", status " << c.status;
        EXPECT_EQ(v.why, c.why) << "round " << c.round << ", status " << c.status;
    }
}

// A command that begins with a replacement string is one that parallel
// leaves unquoted: no name may reach a shell that way.
TEST(TilesJobs, CommandsNeverBeginWithAColumn) {
    // Each command is checked in both of the variants that its bool selects.
    for (const std::string &command : {tiles::job_command(false), tiles::job_command(true),
                                       tiles::probe_command(false), tiles::probe_command(true)}) {
        EXPECT_NE(command.front(), '{') << command;
        // Every column stands alone as a word, outside any quotes of the text.
        for (size_t at = command.find('{'); at != std::string::npos;
             at = command.find('{', at + 1)) {
            // From the nearest quote sign before a '{', an odd count of that sign before it means
            // the '{' sits inside open quotes. Three apostrophes before it, say, would fail the
            // test.
            const size_t before = command.find_last_of("'\"", at);
            if (before == std::string::npos) continue;
            const size_t quotes = std::count(
                command.begin(), command.begin() + static_cast<long>(at), command[before]);
            EXPECT_EQ(quotes % 2, 0u) << command.substr(at, 6) << " in " << command;
        }
    }
}

TEST(TilesProbe, PrintfFormat) {
    // Each byte becomes a backslash and three octal digits: 'L' is 76, so \114; '%' is 37, so
    // \045; 0xff gives \377.
    EXPECT_EQ(tiles::printf_format({'L', 'A', 0, '%', '\\', 0xff, '\n'}),
              "\\114\\101\\000\\045\\134\\377\\012");
    const std::vector<unsigned char> &probe = tiles::probe_tile();
    ASSERT_GT(probe.size(), 227u);
    EXPECT_EQ(std::string(probe.begin(), probe.begin() + 4), "LASF");
    // Four characters per byte, so the formatted probe is exactly four times as long as the probe.
    EXPECT_EQ(tiles::printf_format(probe).size(), probe.size() * 4);
}

TEST(TilesProbe, Answers) {
    // The answers below must echo these bytes in hex after "probe".
    const std::vector<unsigned char> reference{0x4c, 0x41, 0x53, 0x46, 0x00, 0xff};
    struct Case {
        const char *out;
        const char *err;
        bool finished;
        int exitval;
        bool ready;
        std::vector<std::string> lines;
    };
    // The line that says the probe moved otherwise names the cloudmove path passed as the last
    // argument.
    const std::string otherwise =
        "its cloudmove at /bin/cm moves a probe tile otherwise than this machine's";
    // A machine is ready only if it finished with status 0 and echoed the reference hex, in either
    // case and with CR LF allowed. A shorter or odd-length hex counts as moving otherwise. With
    // status 1, the lines before the probe line are reported. With nothing on stdout, stderr is
    // used without its CR. Silence gives the status, or no answer if it never finished.
    const Case cases[] = {
        {"probe 4c41534600ff\n", "", true, 0, true, {}},
        {"probe 4c41534600FF\r\n", "", true, 0, true, {}},
        {"probe 4c41534600fe\n", "", true, 0, false, {otherwise}},
        {"probe 4c415346\n", "", true, 0, false, {otherwise}},
        {"probe 4c41534600f\n", "", true, 0, false, {otherwise}},
        {"cannot see /data/x.las\nprobe 4c41534600ff\n",
         "",
         true,
         1,
         false,
         {"cannot see /data/x.las"}},
        {"no working rsync\nprobe 4c41534600ff\n", "", true, 1, false, {"no working rsync"}},
        {"no working cloudmove at /bin/cm; it said of a probe tile:\n| not a cloudmove\n",
         "",
         true,
         1,
         false,
         {"no working cloudmove at /bin/cm; it said of a probe tile:", "| not a cloudmove"}},
        {"",
         "ssh: connect to host 10.213.1.2 port 2299: Connection refused\r\n",
         true,
         255,
         false,
         {"ssh: connect to host 10.213.1.2 port 2299: Connection refused"}},
        {"", "", true, 255, false, {"it ended with status 255"}},
        {"", "", false, 0, false, {"it gave no answer"}},
    };
    for (const Case &c : cases) {
        const tiles::MachineAnswer answer =
            tiles::judge_answer(c.out, c.err, c.finished, c.exitval, reference, "/bin/cm");
        EXPECT_EQ(answer.ready, c.ready) << c.out << c.err;
        EXPECT_EQ(answer.lines, c.lines) << c.out << c.err;
    }
}

}  // namespace
