/*
 * Runs a whole cloudmove-tiles survey. Run::main reads the command line, checks the folders and
 * tools, lists the tiles and this run's slice, and reads any manifest. It then probes this
 * machine's cloudmove and, with --sshlogin, every other machine, and choose_tiles picks the tiles.
 * begin_writing locks the survey's state folder, writes the manifest, makes this run's work folder
 * and opens its results record. run_rounds runs GNU parallel up to kRounds times; on each poll of
 * a round, settle decides each finished job and place checks the outputs and renames them into
 * place. write_map draws the survey last.
 */
#include "runner.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Korvana_LiDAR.h"
#include "Korvana_LiDAR_internal.h"
#include "command_process.h"
#include "jobs.h"
#include "manifest.h"
#include "options.h"
#include "platform.h"
#include "probe.h"
#include "survey.h"
#include "survey_map.h"
#include "system.h"

namespace tiles {
namespace {

// The exit status for anything refused before the tiles run, as the usage gives it.
constexpr int kRefused = 2;
// How often the job log is read while parallel runs.
constexpr int kPollMilliseconds = 50;
// The most lines of what cloudmove said that a failed tile shows.
constexpr size_t kShownLines = 8;

// Returns kRefused, so that a check can end with return refuse(...).
int refuse(const std::string &text) {
    fprintf(stderr, "cloudmove-tiles: %s\n", text.c_str());
    return kRefused;
}

std::string count_text(size_t n) {
    return n == 1 ? "1 tile" : std::to_string(n) + " tiles";
}

// lstat counts a link as existing even when what it names is missing, so a dangling link at the
// output path is not taken for a missing folder.
bool exists(const std::string &path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// stat follows links, so a link to a folder counts as a folder.
bool is_folder(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string real_path(const std::string &path) {
    char buffer[PATH_MAX];
    // When realpath fails, as on a missing path, the path as given stands.
    return realpath(path.c_str(), buffer) != nullptr ? buffer : path;
}

// Each line of `text` that is not empty, behind "| ", at most `most` of
// them; true if lines were left out.
bool print_quoted(FILE *to, std::string_view text, size_t most = SIZE_MAX) {
    size_t shown = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // The marker replaces line most+1 and ends the quote: with most 8, nine or more lines show
        // eight and "| ...", while exactly eight lines show no marker.
        if (shown == most) {
            fprintf(to, "| ...\n");
            return true;
        }
        fprintf(to, "| %.*s\n", static_cast<int>(line.size()), line.data());
        ++shown;
    }
    return false;
}

// A folder of this run's own in the temporary folder, removed at the end.
class Scratch {
public:
    ~Scratch() { clear(); }
    bool make() {
        const char *tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the six X's and makes the folder.
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/cloudmove-tiles.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return false;
        path_ = pattern;
        return true;
    }
    // Emptying path_ makes a second clear do nothing.
    void clear() {
        if (!path_.empty()) remove_tree(path_);
        path_.clear();
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A tile of this run.
struct Tile {
    std::string name;    // below the survey folder
    // The input path, or a link to it in the work folder, as run_rounds sets it.
    std::string source;  // what cloudmove reads
    // Set once the tile's outcome is settled for this run, or while its output waits to be placed.
    bool decided = false;
    bool moved = false;
};

class Run {
public:
    int main(int argc, char **argv);

private:
    int check_arguments();
    int list_tiles();
    int read_manifest();
    int probe_here();
    int probe_machines();
    int choose_tiles();
    std::map<std::string, std::string> last_results() const;
    std::string las_name(const std::string &path);
    bool output_complete(const std::string &tile);
    survey_map::Box header_bounds(const std::string &path);
    void write_map();
    int begin_writing();
    void remove_stale_work_folders();
    int write_manifest();
    void run_rounds();
    bool run_round(int round, const std::vector<size_t> &todo, std::vector<size_t> &again);
    void settle(const JobRow *row, size_t i, int round, std::vector<size_t> &again,
                std::vector<size_t> &ready);
    void place(std::vector<size_t> &ready);
    void report_failure(size_t i, const std::string &why, std::string_view said,
                        std::string_view log);
    void report_moved(size_t i);
    void show_progress();
    [[noreturn]] void interrupted(pid_t parallel);
    std::string where(size_t i, const std::string &host) const;
    std::string work_file(size_t i, const char *suffix) const;

    Options o_;
    std::string self_;
    std::string input_, output_, state_, label_, cloudmove_, parallel_, map_;
    std::string values_[6];
    std::string numbers_;  // the six values apart by blanks
    std::vector<std::string> survey_;
    std::vector<std::string> slice_;
    Manifest manifest_;
    bool hasManifest_ = false;
    Scratch scratch_;
    // This machine's moved probe: the bytes that every other machine's must equal.
    std::vector<unsigned char> movedProbe_;
    std::string above_;   // the output folder or the nearest folder above it
    unsigned links_ = 0;  // made by las_name()

    std::string runId_, work_, logs_, joblog_;
    // Held from begin_writing to the end of the run, so that remove_stale_work_folders in another
    // run leaves this work folder alone.
    Lock workLock_;
    LineFile results_;
    std::vector<Tile> run_;
    size_t moved_ = 0, failed_ = 0;
    // Set once an output has been renamed into place; the last sync in run_rounds depends on it.
    bool unsynced_ = false;
    bool progress_ = false;
    // When the rounds began; show_progress reckons the time left from it.
    std::chrono::steady_clock::time_point start_;
};

// A tile's files are numbered from 1, like the {1} column: i 0 with ".out.las" gives
// work_/1.out.las. run_round's --results "{1}.log" gives N.log and N.log.err, which settle reads.
std::string Run::work_file(size_t i, const char *suffix) const {
    return work_ + "/" + std::to_string(i + 1) + suffix;
}

int Run::check_arguments() {
    input_ = absolute(o_.input);
    output_ = absolute(o_.output);
    // The jobs' columns are a line per tile and the manifest a line per item, so a folder name
    // with a line break is refused.
    if (input_.find('\n') != std::string::npos || output_.find('\n') != std::string::npos) {
        return refuse("a folder name with a line break");
    }
    label_ = "cloudmove-tiles";
    if (o_.shardN != 0) {
        label_ += ": shard " + std::to_string(o_.shardK) + "/" + std::to_string(o_.shardN);
    }
    if (!o_.joblog.empty()) {
        // The job log's folder must exist now, and the job log must not itself be a folder.
        o_.joblog = absolute(o_.joblog);
        const std::string folder = folder_of(o_.joblog);
        if (!is_folder(folder))
            return refuse("--joblog " + o_.joblog + ": " + folder + " is not a folder");
        if (is_folder(o_.joblog)) return refuse("--joblog " + o_.joblog + " is a folder");
    }
    if (!o_.map.empty()) {
        map_ = absolute(o_.map);
        const std::string folder = folder_of(map_);
        // The map must not take the place of the output folder, of the job log, or of anything
        // that exists and is not a regular file.
        if (map_ == output_) return refuse("--map " + map_ + " is the output folder");
        if (map_ == o_.joblog) return refuse("--map " + map_ + " is the --joblog file");
        korvana_platform::FileFacts facts;
        if (korvana_platform::facts_of(map_.c_str(), facts) == 0 &&
            facts.kind != korvana_platform::FileKind::Missing &&
            facts.kind != korvana_platform::FileKind::Regular) {
            const bool isFolder = facts.kind == korvana_platform::FileKind::Directory;
            return refuse("--map " + map_ + (isFolder ? " is a folder" : " is not a file"));
        }
        // The output folder is made by the run (and checked below).
        if (folder != output_ || exists(folder)) {
            if (!is_folder(folder))
                return refuse("--map " + map_ + ": " + folder + " is not a folder");
            if (access(folder.c_str(), W_OK) != 0) {
                return refuse("--map " + map_ + ": cannot write in " + folder + ": " +
                              strerror(errno));
            }
        }
    }
    parallel_ = find_program("parallel");
    if (parallel_.empty())
        return refuse("GNU parallel is needed (Debian: apt-get install parallel)");
    if (o_.transfer) {
        const std::string rsync = find_program("rsync");
        int error = 0, status = 0;
        // rsync must start and end with status 0 on --version; a missing rsync gives pid -1 and
        // the same refusal.
        const pid_t pid = rsync.empty() ? -1
                                        : start_program({rsync, "--version"}, "/", "/dev/null",
                                                        "/dev/null", error);
        if (pid < 0 || !program_ended(pid, true, status) || status != 0) {
            return refuse("--transfer needs rsync on this machine (Debian: apt-get install rsync)");
        }
    }
    if (o_.cloudmove.empty()) {
        // Without --cloudmove: an executable cloudmove beside this program first, else one found
        // on PATH. Either path is then made absolute.
        const std::string beside = self_.empty() ? "" : self_ + "/cloudmove";
        o_.cloudmove = !beside.empty() && access(beside.c_str(), X_OK) == 0
                           ? beside
                           : find_program("cloudmove");
        if (o_.cloudmove.empty())
            return refuse("cloudmove not found (give its path with --cloudmove)");
    }
    cloudmove_ = absolute(o_.cloudmove);
    if (cloudmove_.find('\n') != std::string::npos)
        return refuse("a cloudmove path with a line break");

    if (!is_folder(input_)) return refuse(input_ + " is not a folder");
    // Real paths with a slash added find an input at or below the output: output /data and input
    // /data/survey give "/data/survey/", which begins with "/data/", while /data2 is not below
    // /data. An output below the input is allowed; list_tiles leaves it out of the tiles.
    if (exists(output_)) {
        if (!is_folder(output_)) return refuse(output_ + " is not a folder");
        const std::string in = real_path(input_) + "/";
        const std::string out = real_path(output_) + "/";
        if (in.compare(0, out.size(), out) == 0) {
            return refuse(output_ + " holds " + input_ + ": outputs could overwrite tiles");
        }
    }
    // The output folder, or the nearest folder above it, must take what is written.
    above_ = output_;
    while (!exists(above_)) above_ = folder_of(above_);
    // Without this an output of "/" would give "//.cloudmove-tiles".
    state_ = (output_ == "/" ? "" : output_) + "/.cloudmove-tiles";
    if (!is_folder(above_) || access(above_.c_str(), W_OK) != 0) {
        return refuse("cannot create " + state_);
    }
    for (int n = 0; n < 6; ++n) {
        // The texts, not the doubles, are compared with the manifest and passed to cloudmove, so
        // "2.50" and "2.5" give the same text and agree.
        values_[n] = number_text(o_.values[n]);
        numbers_ += (n == 0 ? "" : " ") + values_[n];
    }
    // With no translation and an angle of zero, the rotation centre changes nothing, so only the
    // first four numbers are tested.
    if (o_.values[0] == 0 && o_.values[1] == 0 && o_.values[2] == 0 && o_.values[3] == 0) {
        return refuse("no rotation and no translation: nothing to do");
    }
    return 0;
}

int Run::list_tiles() {
    std::vector<korvana_platform::FileIdentity> excluded;
    korvana_platform::FileFacts facts;
    // An existing output folder is excluded by its identity, so that an output below the input is
    // not searched for tiles.
    if (korvana_platform::facts_of(output_.c_str(), facts) == 0 &&
        facts.kind == korvana_platform::FileKind::Directory) {
        excluded.push_back(facts.identity);
    }
    Listing listing = list_survey(input_, excluded);
    if (!listing.error.empty()) return refuse("cannot search the survey: " + listing.error);
    for (const std::string &line : listing.skipped)
        fprintf(stderr, "cloudmove-tiles: %s\n", line.c_str());
    bool broken = false;
    for (const std::string &tile : listing.tiles) {
        // Every tile with a line break is reported, with each break shown as \n, before the run is
        // refused.
        if (tile.find('\n') == std::string::npos) continue;
        std::string shown;
        for (const char c : tile) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
        fprintf(stderr, "cloudmove-tiles: a line break in %s\n", shown.c_str());
        broken = true;
    }
    if (broken) return refuse("rename the tiles above: a tile name is one line");
    if (listing.tiles.empty()) return refuse("no .las file below " + input_);
    survey_ = std::move(listing.tiles);
    for (const std::string &tile : survey_) {
        // Without --shard the slice is the whole survey; with it, in_shard decides.
        if (o_.shardN == 0 || in_shard(tile, o_.shardK, o_.shardN)) slice_.push_back(tile);
    }
    return 0;
}

int Run::read_manifest() {
    const std::string path = state_ + "/manifest";
    std::string text;
    int error = 0;
    // A missing manifest means a first run. Any other read error refuses.
    if (!read_file(path, text, error)) {
        if (error != ENOENT)
            return refuse("cannot read the survey manifest " + path + ": " + strerror(error));
        if (o_.resume) {
            return refuse(
                output_ +
                " holds no survey manifest: nothing to resume; run without --resume-failed");
        }
        return 0;
    }
    const char *flaw = nullptr;
    switch (parse_manifest(text, manifest_)) {
    case ManifestText::read:
        break;
    case ManifestText::empty:
        flaw = "is empty";
        break;
    case ManifestText::not_ours:
        flaw = "is not one";
        break;
    case ManifestText::truncated:
        flaw = "is cut short";
        break;
    }
    if (flaw != nullptr) {
        return refuse("the survey manifest " + path + " " + flaw +
                      ", so the survey's numbers are unknown: remove " + state_ +
                      " to start over, or use another output folder");
    }
    // The numbers are compared as the texts that number_text made, so only the same six doubles
    // pass.
    if (manifest_.numbers != numbers_) {
        return refuse("the survey in " + output_ + " is moved by " + manifest_.numbers +
                      ", not by " + numbers_ +
                      ": give the same numbers, another output folder, or remove " + state_ +
                      " to start over");
    }
    hasManifest_ = true;
    return 0;
}

// This machine's cloudmove must move the probe tile into a complete output.
int Run::probe_here() {
    // A searchable folder also passes X_OK, hence the second test.
    if (access(cloudmove_.c_str(), X_OK) != 0 || is_folder(cloudmove_)) {
        return refuse("no cloudmove at " + cloudmove_ + " (give its path with --cloudmove)");
    }
    if (!scratch_.make())
        return refuse(std::string("cannot make a temporary folder: ") + strerror(errno));
    const std::string probe = scratch_.path() + "/probe.las";
    const std::string moved = scratch_.path() + "/probe-moved.las";
    const std::vector<unsigned char> &bytes = probe_tile();
    {
        LineFile file;
        int error = file.open_for_appending(probe);
        if (error == 0) error = file.write(std::string(bytes.begin(), bytes.end()));
        if (error != 0) return refuse(std::string("cannot write a probe tile: ") + strerror(error));
    }
    // The command has the same form as the jobs' one: --quiet, input, output, then the six number
    // texts.
    std::vector<std::string> argv{cloudmove_, "--quiet", probe, moved};
    argv.insert(argv.end(), values_, values_ + 6);
    const std::string said = scratch_.path() + "/said";
    int error = 0, status = 0;
    // The probe runs in the scratch folder, with its standard output and error both going to
    // `said`.
    const pid_t pid = start_program(argv, scratch_.path(), said, said, error);
    bool works = pid > 0 && program_ended(pid, true, status) && WIFEXITED(status) &&
                 WEXITSTATUS(status) == 0;
    std::string text;
    read_file(said, text, error);
    korvana_internal::Reasons why(korvana_internal::Reasons::Mode::keep);
    // Exit status 0 is not enough: the output must also pass check_complete, whose reasons are
    // added to what cloudmove said.
    if (works && !korvana_internal::check_complete(moved.c_str(), why)) {
        works = false;
        text += why.kept();
    }
    if (!works) {
        // When cloudmove could not be started, the reason shown is the start's error rather than
        // an empty `said`.
        if (pid < 0) text = std::string(strerror(error)) + "\n";
        print_quoted(stderr, text);
        return refuse("the cloudmove at " + cloudmove_ +
                      " does not move a probe tile (what it said is above)");
    }
    std::string movedText;
    read_file(moved, movedText, error);
    // Kept as the reference that every other machine's moved probe must equal byte for byte.
    movedProbe_.assign(movedText.begin(), movedText.end());
    return 0;
}

// Every machine of --sshlogin is asked, at once, whether it has what the
// tiles need; each through a GNU parallel of its own, so that each answer
// has files of its own.
int Run::probe_machines() {
    std::vector<std::string> logins;
    const std::string all = o_.sshlogin + ",";
    for (size_t at = 0; at < all.size();) {
        const size_t comma = all.find(',', at);
        std::string login = all.substr(at, comma - at);
        at = comma + 1;
        const size_t slash = login.find('/');
        // An "N/" prefix is dropped only when nothing but digits precedes the slash: "8/node1"
        // gives "node1", while a login with other characters before a slash stays whole. Each
        // login is asked once.
        if (slash != std::string::npos && login.find_first_not_of("0123456789") == slash) {
            login.erase(0, slash + 1);
        }
        // This machine was probed above.
        if (login != ":" && std::find(logins.begin(), logins.end(), login) == logins.end()) {
            logins.push_back(login);
        }
    }
    // What a machine must see: the manifest when the survey has one, else the output folder or the
    // nearest folder above it that exists.
    const std::string seen = hasManifest_ ? state_ + "/manifest" : above_;
    const std::string format = printf_format(probe_tile());
    std::vector<pid_t> pids;
    for (size_t k = 0; k < logins.size(); ++k) {
        const std::string base = scratch_.path() + "/machine" + std::to_string(k);
        // One job on one slot of that login. --results names its files machineK.1 and
        // machineK.1.err in the scratch folder, where parallel is started.
        std::vector<std::string> argv{parallel_, "--will-cite", "-j",
                                      "1",       "--sshlogin",  "1/" + logins[k]};
        if (!o_.ssh.empty()) argv.insert(argv.end(), {"--ssh", o_.ssh});
        // Every column is one value, so the probe is a single job: the first tile of the whole
        // survey, what must be seen, the cloudmove, the six numbers and the probe's printf format.
        argv.insert(argv.end(),
                    {"--joblog", base + ".joblog", "--results",
                     "machine" + std::to_string(k) + ".{#}", probe_command(o_.transfer),
                     ":::", input_ + "/" + survey_.front(), ":::", seen, ":::", cloudmove_});
        for (const std::string &v : values_) argv.insert(argv.end(), {":::", v});
        argv.insert(argv.end(), {":::", format});
        int error = 0;
        const pid_t pid =
            start_program(argv, scratch_.path(), base + ".parallel", base + ".parallel", error);
        if (pid < 0) return refuse("cannot start GNU parallel: " + std::string(strerror(error)));
        pids.push_back(pid);
    }
    bool lacking = false;
    for (size_t k = 0; k < logins.size(); ++k) {
        int status = 0;
        // Waits in the order started; the status matters only when the job log has no line.
        program_ended(pids[k], true, status);
        const std::string base = scratch_.path() + "/machine" + std::to_string(k);
        std::string log, out, err, own;
        int error = 0;
        read_file(base + ".joblog", log, error);
        read_file(base + ".1", out, error);
        read_file(base + ".1.err", err, error);
        std::vector<JobRow> rows;
        read_job_log(log, rows);
        // A job log line means parallel ran the job. Without one, exitval -1 goes to judge_answer
        // and parallel's own words are shown.
        const bool finished = !rows.empty();
        const MachineAnswer answer = judge_answer(
            out, err, finished, finished ? rows[0].exitval : -1, movedProbe_, cloudmove_);
        if (!finished) {
            // parallel itself failed: what it said is the answer.
            read_file(base + ".parallel", own, error);
            // The status as a shell gives it: the exit code, or 128 plus the signal number.
            fprintf(stderr, "cloudmove-tiles: %s: GNU parallel ended with status %d:\n",
                    logins[k].c_str(),
                    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            print_quoted(stderr, own);
        }
        for (const std::string &line : answer.lines) {
            fprintf(stderr, "cloudmove-tiles: %s: %s\n", logins[k].c_str(), line.c_str());
        }
        // Every machine is reported before the run is refused, not only the first that lacks
        // something.
        lacking = lacking || !answer.ready;
    }
    if (lacking) return refuse("a machine of --sshlogin lacks what the tiles need (above)");
    return 0;
}

// The tiles of this run: the slice, or on a resume the tiles of the slice
// whose output is not complete, whose last run failed, or that were added
// since the first run and never moved.
int Run::choose_tiles() {
    // Returns 0 when there is nothing to run, which main takes as the end of the run, and -1 once
    // run_ holds tiles.
    std::vector<size_t> chosen;
    if (o_.resume) {
        const std::set<std::string> listed(manifest_.tiles.begin(), manifest_.tiles.end());
        const ResumeSet set = resume_set(slice_, listed, last_results(),
                                         [&](size_t i) { return output_complete(slice_[i]); });
        for (const std::string &tile : set.added)
            printf("added since the first run: %s\n", tile.c_str());
        if (set.run.empty()) {
            // All of the slice is complete, as in "5 of 5 tiles moved".
            printf("%s: nothing to resume: %zu of %s moved\n", label_.c_str(), slice_.size(),
                   count_text(slice_.size()).c_str());
            return 0;
        }
        printf("%s: resuming %zu of %s\n", label_.c_str(), set.run.size(),
               count_text(slice_.size()).c_str());
        chosen = set.run;
    } else {
        if (slice_.empty()) {
            printf("%s: no tile falls in this slice\n", label_.c_str());
            return 0;
        }
        for (size_t i = 0; i < slice_.size(); ++i) chosen.push_back(i);
    }
    // The source is set later, by run_rounds.
    for (const size_t i : chosen) run_.push_back(Tile{slice_[i], "", false});
    return -1;  // there is work to do
}

// The last outcome of each tile in the records of the survey's runs.
std::map<std::string, std::string> Run::last_results() const {
    std::map<std::string, std::string> last;
    std::vector<std::string> records;
    if (DIR *dir = opendir((state_ + "/runs").c_str())) {
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // Only names that end in ".results" and are longer than that ending.
            if (name.size() > 8 && name.compare(name.size() - 8, 8, ".results") == 0) {
                records.push_back(name);
            }
        }
        closedir(dir);
    }
    // In the order of their names: the time the runs began.
    std::sort(records.begin(), records.end());
    for (const std::string &name : records) {
        std::string text;
        int error = 0;
        // A later record overrides an earlier one for the same tile, so the last run that decided
        // a tile gives its outcome. An unreadable record is passed over.
        if (read_file(state_ + "/runs/" + name, text, error)) read_results(text, last);
    }
    return last;
}

// `path` under a name that the library takes: its own when it ends in a
// lower-case ".las", else a link in the temporary folder; "" if none can be
// made.
std::string Run::las_name(const std::string &path) {
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".las") == 0) return path;
    // links_ grows on every call, so each link has a name of its own: link1.las, link2.las and so
    // on. A failed symlink gives "", which callers take as no file.
    const std::string link = scratch_.path() + "/link" + std::to_string(++links_) + ".las";
    return symlink(path.c_str(), link.c_str()) == 0 ? link : "";
}

bool Run::output_complete(const std::string &tile) {
    const std::string name = las_name(output_ + "/" + tile);
    korvana_internal::Reasons why(korvana_internal::Reasons::Mode::keep);
    // A missing or incomplete output, or one that cannot get a .las name, is not complete.
    return !name.empty() && korvana_internal::check_complete(name.c_str(), why);
}

// The bounds in the header of the LAS file `path`, or bounds that are not
// numbers (which the map leaves out) when it is no LAS file that the library
// reads.
survey_map::Box Run::header_bounds(const std::string &path) {
    const std::string name = las_name(path);
    korvana_internal::OpenedLas las;
    korvana_internal::Reasons why(korvana_internal::Reasons::Mode::keep);
    if (name.empty() ||
        !korvana_internal::open_las(name.c_str(), las, korvana_internal::Records::present, why)) {
        // With NaN bounds the map leaves this tile's box out.
        return {NAN, NAN, NAN, NAN};
    }
    return {las.header.MinX, las.header.MinY, las.header.MaxX, las.header.MaxY};
}

// The map of the whole survey as it stands now: the tiles of this run as it
// decided them, every other tile as a resume would find it (moved, failed
// in its last run, or not moved), so that the shards of an array job draw
// the same survey.
void Run::write_map() {
    if (map_.empty()) return;
    // The runs of a survey draw it one after another, each from what it
    // finds once the runs before it have drawn, so that the map written last
    // shows all that the runs which ended before it did. Without the survey's
    // folder there is no other run to wait for.
    Lock surveyLock;
    // Waits for the survey's lock (true) before any record or output is read.
    surveyLock.take(state_ + "/lock", true);

    std::map<std::string, bool> moved;  // of the tiles decided: whether moved
    // The tiles of this run are drawn as this run decided them.
    for (const Tile &tile : run_) moved.emplace(tile.name, tile.moved);
    std::vector<std::string> others;
    for (const std::string &tile : survey_) {
        if (moved.count(tile) == 0) others.push_back(tile);
    }
    if (!others.empty()) {
        const std::set<std::string> listed(manifest_.tiles.begin(), manifest_.tiles.end());
        const std::map<std::string, std::string> last = last_results();
        // For every other tile, a resume's choice gives its state. Not chosen means moved; chosen
        // after a failed last outcome means failed; chosen otherwise, as a tile never run, leaves
        // it out of `moved`, so that only its input box is drawn.
        const ResumeSet set =
            resume_set(others, listed, last, [&](size_t i) { return output_complete(others[i]); });
        std::vector<bool> pending(others.size(), false);
        for (const size_t i : set.run) pending[i] = true;
        for (size_t i = 0; i < others.size(); ++i) {
            const auto outcome = last.find(others[i]);
            if (!pending[i]) {
                moved.emplace(others[i], true);
            } else if (outcome != last.end() && outcome->second == "failed") {
                moved.emplace(others[i], false);
            }
        }
    }

    std::vector<survey_map::Tile> tiles;
    for (const std::string &name : survey_) {
        survey_map::Tile tile{name, header_bounds(input_ + "/" + name), {}, false};
        const auto decided = moved.find(name);
        if (decided != moved.end() && decided->second) {
            tile.moved = header_bounds(output_ + "/" + name);
        } else if (decided != moved.end()) {
            tile.failed = true;
        }
        tiles.push_back(std::move(tile));
    }
    // The rotation centre, and whether the angle is not zero, go to the drawing.
    const std::string text = survey_map::svg(tiles, o_.values[4], o_.values[5], o_.values[3] != 0);

    // Written whole beside this run's other temporary files, then put in
    // place in one step: a map that was there stays until then.
    const std::string drawn = scratch_.path() + "/map.svg";
    // When the map lies directly in the output folder, that folder is made first, since a run with
    // nothing to do may not have made it.
    int error = folder_of(map_) == output_ ? make_folders(output_) : 0;
    if (error == 0)
        error = korvana_platform::write_new_file(drawn.c_str(), text.data(), text.size());
    if (error == 0) error = korvana_platform::put_in_place(drawn.c_str(), map_.c_str());
    if (error != 0) {
        fprintf(stderr, "cloudmove-tiles: cannot write the map %s: %s\n", map_.c_str(),
                strerror(error));
    }
}

// A run's id: when it began (so that the runs sort by it), where and which process.
std::string run_id() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc {};
    // UTC to the second, then microseconds, so that runs begun in the same second still sort by
    // their start.
    gmtime_r(&now.tv_sec, &utc);
    char when[64];
    strftime(when, sizeof when, "%Y%m%dT%H%M%S", &utc);
    char host[256] = "";
    // One byte less than the buffer, which starts zeroed, so the name always ends in a zero byte.
    gethostname(host, sizeof host - 1);
    std::string name;
    for (const char *c = host; *c != '\0'; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                           (*c >= '0' && *c <= '9') || *c == '.' || *c == '-';
        // Characters other than letters, digits, '.' and '-' become '_', so the host part stays a
        // plain part of a file name.
        name += plain ? *c : '_';
    }
    char id[512];
    snprintf(id, sizeof id, "%s.%06ld-%s-%ld", when, static_cast<long>(now.tv_nsec / 1000),
             name.c_str(), static_cast<long>(getpid()));
    return id;
}

// Work folders of earlier runs whose process is gone: nobody holds their
// lock. Called while the survey's lock is held, so that no run is between
// making its work folder and locking it.
void Run::remove_stale_work_folders() {
    DIR *dir = opendir(state_.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, 5, "work.") != 0) continue;
        const std::string folder = state_ + "/" + name;
        Lock lock;
        // Taking the lock without waiting succeeds only for a folder whose run no longer holds it.
        if (is_folder(folder) && lock.take(folder + "/lock", false) == 0) stale.push_back(folder);
    }
    closedir(dir);
    // The folders are removed only once the listing is closed, so the listing never walks a folder
    // while it is removed.
    for (const std::string &folder : stale) {
        remove_tree(folder);
        fprintf(stderr, "cloudmove-tiles: removed the work folder of an interrupted run: %s\n",
                folder.c_str());
    }
}

int Run::write_manifest() {
    manifest_.version = KORVANA_LIDAR_VERSION_STRING;
    manifest_.input = input_;
    manifest_.numbers = numbers_;
    manifest_.tiles = survey_;
    const std::string text = format_manifest(manifest_);
    const std::string path = state_ + "/manifest";
    const int error = korvana_platform::write_new_file(path.c_str(), text.data(), text.size());
    if (error == 0) return 0;
    if (error != EEXIST) return refuse("cannot write " + path + ": " + strerror(error));
    // Another run (a shard) wrote it first: its numbers must be these.
    return read_manifest();
}

int Run::begin_writing() {
    // From here on, things are written.
    if (make_folders(state_ + "/runs") != 0) return refuse("cannot create " + state_);
    Lock surveyLock;
    // The survey lock is held while stale folders go, the manifest is written and the work folder
    // is made and locked. This run's own work lock stays held in workLock_.
    if (const int error = surveyLock.take(state_ + "/lock", true)) {
        return refuse("cannot lock " + state_ + "/lock: " + strerror(error));
    }
    remove_stale_work_folders();
    if (!hasManifest_) {
        if (const int status = write_manifest()) return status;
    }
    // The run id names the work folder, the logs folder, the job log and the results record, so
    // that all of a run's files sort and match by it.
    runId_ = run_id();
    work_ = state_ + "/work." + runId_;
    if (mkdir(work_.c_str(), 0777) != 0 || workLock_.take(work_ + "/lock", false) != 0) {
        return refuse("cannot create " + work_);
    }
    logs_ = state_ + "/runs/" + runId_ + ".logs";
    // The default job log lies with the run's records; a --joblog is used as given.
    joblog_ = o_.joblog.empty() ? state_ + "/runs/" + runId_ + ".joblog" : o_.joblog;
    if (results_.open_for_appending(state_ + "/runs/" + runId_ + ".results") != 0) {
        return refuse("cannot create " + state_ + "/runs/" + runId_ + ".results");
    }
    return 0;
}

std::string Run::where(size_t i, const std::string &host) const {
    std::string at;
    // ":" is this machine, and "" a job with no job log line, so neither names a host.
    if (!host.empty() && host != ":") at = " on " + host;
    if (o_.transfer) {
        // With --transfer each tile travels as N.las: i 2 gives " (which read the tile as 3.las)".
        at += " (which read the tile as " + std::to_string(i + 1) + ".las)";
    } else if (run_[i].source != input_ + "/" + run_[i].name) {
        at += " (which read the tile as " + run_[i].source + ")";
    }
    return at;
}

void Run::show_progress() {
    if (!progress_) return;
    const size_t done = moved_ + failed_;
    std::string left;
    if (done > 0 && done < run_.size()) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - start_)
                                 .count();
        // The time left assumes each remaining tile takes as long as the ones done: 30 seconds for
        // 10 of 40 tiles gives 30*30/10 = 90 seconds, shown as "1:30 left".
        const long long seconds = static_cast<long long>(elapsed) *
                                  static_cast<long long>(run_.size() - done) /
                                  static_cast<long long>(done);
        char text[64];
        snprintf(text, sizeof text, ", about %lld:%02lld left", seconds / 60, seconds % 60);
        left = text;
    }
    // The carriage return and the escape sequence ESC [K go back to the line's start and clear it,
    // so the progress line is rewritten in place.
    fprintf(stderr, "\r\033[K%s: %zu of %s done, %zu failed%s", label_.c_str(), done,
            count_text(run_.size()).c_str(), failed_, left.c_str());
    fflush(stderr);
}

void Run::report_failure(size_t i, const std::string &why, std::string_view said,
                         std::string_view log) {
    ++failed_;
    run_[i].decided = true;
    // The record line is written before anything is shown, so a later resume finds the failure.
    results_.write(result_line(false, run_[i].name));
    if (progress_) fprintf(stderr, "\r\033[K");
    bool hasLines = false;
    // A colon follows the reason only when `said` holds more than line ends.
    for (const char c : said) hasLines = hasLines || (c != '\n' && c != '\r');
    printf("FAILED %s: %s%s\n", run_[i].name.c_str(), why.c_str(), hasLines ? ":" : "");
    print_quoted(stdout, said, kShownLines);
    // An empty `log` writes no file: the failures found while placing pass "" and show only their
    // reason.
    if (!log.empty()) {
        // The job's whole output, kept with the run's records.
        const std::string path = logs_ + "/" + std::to_string(i + 1) + ".log";
        LineFile file;
        if (make_folders(logs_) == 0 && file.open_for_appending(path) == 0 &&
            file.write(std::string(log)) == 0) {
            printf("  log: %s\n", path.c_str());
        }
    }
    fflush(stdout);
    show_progress();
}

void Run::report_moved(size_t i) {
    ++moved_;
    run_[i].decided = true;
    run_[i].moved = true;
    results_.write(result_line(true, run_[i].name));
    show_progress();
}

// Decides tile `i` from its job's line in the job log (none: the job has no
// line) and the files of its job.
void Run::settle(const JobRow *row, size_t i, int round, std::vector<size_t> &again,
                 std::vector<size_t> &ready) {
    // Decided tiles are passed over, so run_round's second pass, for jobs without a job log line,
    // touches only the rest.
    if (run_[i].decided) return;
    std::string out, err;
    int error = 0;
    read_file(work_file(i, ".log"), out, error);
    read_file(work_file(i, ".log.err"), err, error);
    const JobEnd end = read_job_end(err);
    const std::string host = row != nullptr ? row->host : "";
    // Without --transfer the output is written straight into the work folder, so only a transfer's
    // return is checked.
    const bool there = !o_.transfer || exists(work_file(i, ".out.las"));
    const Verdict verdict = decide(end, round, host, there);
    switch (verdict.next) {
    case Verdict::Next::place:
        ready.push_back(i);
        run_[i].decided = true;  // until placed or failed below
        break;
    case Verdict::Next::again:
        again.push_back(i);
        break;
    case Verdict::Next::fail: {
        std::string log = out;
        // The whole log is the job's standard output followed, on a line of its own, by the rest
        // of its standard error.
        if (!end.said.empty())
            log += (log.empty() || log.back() == '\n' ? "" : "\n") + end.said + "\n";
        // When cloudmove ran, what it printed is shown; otherwise what ssh or the transfer said.
        const std::string said = end.kind == JobEnd::Kind::ran ? out : end.said;
        report_failure(i, verdict.why + where(i, host), said, log);
        break;
    }
    }
}

// Puts the complete outputs in place: their data made durable first, in one
// sync of their file system, then each renamed into place. The renames are
// made durable by the next batch's sync, or the last one.
void Run::place(std::vector<size_t> &ready) {
    std::vector<size_t> complete;
    // Each output is checked for completeness first; an incomplete one fails with the checker's
    // reasons and is neither synced nor renamed.
    for (const size_t i : ready) {
        korvana_internal::Reasons why(korvana_internal::Reasons::Mode::keep);
        const std::string file = work_file(i, ".out.las");
        if (korvana_internal::check_complete(file.c_str(), why)) {
            complete.push_back(i);
        } else {
            run_[i].decided = false;
            report_failure(
                i, "cloudmove ended well" + where(i, "") + ", but its output is not complete",
                why.kept(), "");
        }
    }
    ready.clear();
    if (complete.empty()) return;
    // One sync covers the whole batch. If it fails, its error fails every complete output of the
    // batch in place of a rename.
    const int synced = korvana_platform::sync_file_system(work_.c_str());
    for (const size_t i : complete) {
        const std::string to = output_ + "/" + run_[i].name;
        const int error = synced != 0 ? synced
                                      : korvana_platform::put_in_place(
                                            work_file(i, ".out.las").c_str(), to.c_str());
        if (error != 0) {
            run_[i].decided = false;
            report_failure(i, "its output could not be put in place", to + ": " + strerror(error),
                           "");
        } else {
            report_moved(i);
            // The rename becomes durable only by a later sync; run_rounds makes the last one.
            unsynced_ = true;
        }
    }
}

[[noreturn]] void Run::interrupted(pid_t parallel) {
    // The signal noted since note_ending_signals, passed on to end_by_signal.
    const int signal = ending_signal();
    if (parallel > 0) {
        // parallel ends its jobs on SIGTERM.
        kill(parallel, SIGTERM);
        int status = 0;
        // parallel is waited for before the work folder is removed.
        program_ended(parallel, true, status);
    }
    if (progress_) fprintf(stderr, "\r\033[K");
    fflush(stdout);
    if (!work_.empty()) remove_tree(work_);
    scratch_.clear();
    end_by_signal(signal);
}

// One round: parallel runs the jobs of `todo`; the tiles whose job must run
// again go into `again`. False if parallel itself failed.
bool Run::run_round(int round, const std::vector<size_t> &todo, std::vector<size_t> &again) {
    // The columns of the jobs, one file each, a line per job.
    const std::string columns[3] = {work_ + "/column.number", work_ + "/column.source",
                                    work_ + "/column.output"};
    {
        std::string text[3];
        for (const size_t i : todo) {
            text[0] += std::to_string(i + 1) + "\n";
            text[1] += run_[i].source + "\n";
            text[2] += work_file(i, ".out.las") + "\n";
        }
        for (int c = 0; c < 3; ++c) {
            // Removed first, so that open_for_appending starts each column file empty in every
            // round.
            unlink(columns[c].c_str());
            LineFile file;
            if (file.open_for_appending(columns[c]) != 0 || file.write(text[c]) != 0) {
                // If a column cannot be written, no job runs: every tile of the round fails and
                // `again` stays empty. Returning true keeps this apart from a failure of parallel.
                for (const size_t i : todo) {
                    report_failure(i, "its job could not be written", strerror(errno), "");
                }
                return true;
            }
        }
    }
    // --link pairs the column files line by line, so job N takes line N of each, and the single
    // ::: values are reused for every job.
    std::vector<std::string> argv{parallel_, "--will-cite", "--link"};
    if (!o_.jobs.empty()) argv.insert(argv.end(), {"--jobs", o_.jobs});
    if (!o_.sshlogin.empty()) argv.insert(argv.end(), {"--sshlogin", o_.sshlogin});
    if (!o_.ssh.empty()) argv.insert(argv.end(), {"--ssh", o_.ssh});
    if (o_.transfer) {
        // With --transfer parallel sends {1}.las from the work folder, where run_rounds linked it;
        // -L makes rsync send the file rather than the link. {1}.out.las comes back before the
        // remote copy is cleaned up.
        argv.insert(argv.end(), {"--workdir", "...", "--rsync-opts=-rLR", "--transferfile",
                                 "{1}.las", "--return", "{1}.out.las", "--cleanup"});
    }
    // Each round's lines are added to the job log of the first.
    argv.insert(argv.end(), {"--joblog", (round == 1 ? "" : "+") + joblog_, "--results", "{1}.log",
                             job_command(o_.transfer), "::::", columns[0], "::::", columns[1],
                             "::::", columns[2], ":::", cloudmove_});
    for (const std::string &v : values_) argv.insert(argv.end(), {":::", v});

    // The job log is read as it grows, from where this round's lines begin.
    size_t offset = 0;
    // Round 1 empties the job log, so that no old lines are read before parallel starts it anew.
    // Later rounds read from its present size, where their own lines will begin.
    if (round == 1) {
        // parallel starts it anew too, but only once it has started.
        if (truncate(joblog_.c_str(), 0) != 0 && errno != ENOENT) {
            fprintf(stderr, "cloudmove-tiles: %s: %s\n", joblog_.c_str(), strerror(errno));
        }
    } else {
        struct stat info {};
        if (stat(joblog_.c_str(), &info) == 0) offset = static_cast<size_t>(info.st_size);
    }
    const std::string said = work_ + "/parallel.said";
    int error = 0;
    // Started in the work folder, so the column files, --results and the transferred files are
    // relative to it. parallel's standard error goes to `said`.
    const pid_t pid = start_program(argv, work_, "/dev/null", said, error);
    if (pid < 0) {
        fprintf(stderr, "cloudmove-tiles: cannot start %s: %s\n", parallel_.c_str(),
                strerror(error));
        return false;
    }
    std::vector<size_t> ready;
    size_t rowsSeen = 0;
    int status = 0;
    for (bool ended = false; !ended;) {
        if (ending_signal() != 0) interrupted(pid);
        // The status is taken before the log is read, so after parallel ends one more read still
        // gets its last lines.
        ended = program_ended(pid, false, status);
        std::string text;
        if (read_file_from(joblog_, offset, text, error) && !text.empty()) {
            std::vector<JobRow> rows;
            // Only whole lines are used; a partly written last line is read again on the next
            // poll.
            offset += read_job_log(text, rows);
            for (const JobRow &row : rows) {
                if (row.seq < 1 || row.seq > todo.size()) continue;
                ++rowsSeen;
                settle(&row, todo[row.seq - 1], round, again, ready);
            }
            // Outputs found ready on this poll are placed at once, while other jobs still run.
            place(ready);
        }
        if (!ended) pause_for(kPollMilliseconds);
    }
    std::string own;
    read_file(said, own, error);
    // The status as a shell gives it: the exit code, or 128 plus the signal number.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // 0 to 101: the number of jobs that failed (101: more than 100).
    const bool parallelFailed = !WIFEXITED(status) || code > 101 || (code != 0 && rowsSeen == 0);
    if (parallelFailed) {
        size_t left = 0;
        for (const size_t i : todo) left += run_[i].decided ? 0 : 1;
        if (progress_) fprintf(stderr, "\r\033[K");
        fprintf(stderr, "cloudmove-tiles: GNU parallel ended with status %d before %s ran:\n", code,
                count_text(left).c_str());
        print_quoted(stderr, own);
        // Every undecided tile of the round is recorded as failed, without a FAILED line of its
        // own, and the rounds stop.
        for (const size_t i : todo) {
            if (run_[i].decided) continue;
            ++failed_;
            run_[i].decided = true;
            results_.write(result_line(false, run_[i].name));
        }
        return false;
    }
    // What parallel said is passed on even when it did its work.
    if (!own.empty()) {
        if (progress_) fprintf(stderr, "\r\033[K");
        fputs(own.c_str(), stderr);
    }
    // The jobs that have no line in the job log (they never ran).
    for (const size_t i : todo) settle(nullptr, i, round, again, ready);
    // Places what the second pass found ready.
    place(ready);
    return true;
}

void Run::run_rounds() {
    // Every tile runs under a lower-case .las name, the only one cloudmove
    // takes, and with --transfer under the name it travels by: such a tile is
    // linked into the work folder as N.las.
    std::set<std::string> folders;
    for (size_t i = 0; i < run_.size(); ++i) {
        Tile &tile = run_[i];
        tile.source = input_ + "/" + tile.name;
        // A tile whose name ends in ".las" is read in place unless transferring; one with any
        // other case, such as ".LAS", is read through work_/N.las. If the link cannot be made, the
        // input path stays.
        if (o_.transfer || tile.name.compare(tile.name.size() - 4, 4, ".las") != 0) {
            const std::string link = work_file(i, ".las");
            if (symlink(tile.source.c_str(), link.c_str()) == 0) tile.source = link;
        }
        const size_t slash = tile.name.rfind('/');
        // The output's subfolders are made once, before the rounds, for place's renames.
        if (slash != std::string::npos) folders.insert(output_ + "/" + tile.name.substr(0, slash));
    }
    for (const std::string &folder : folders) make_folders(folder);
    if (o_.transfer) setenv("CLOUDMOVE_TILES_WORK", work_.c_str(), 1);
    // The jobs are plain POSIX shell: the lightest shell there is runs them.
    setenv("PARALLEL_SHELL", "/bin/sh", 0);

    start_ = std::chrono::steady_clock::now();
    show_progress();
    std::vector<size_t> todo;
    for (size_t i = 0; i < run_.size(); ++i) todo.push_back(i);
    // Each round runs only the tiles that the one before sent again; a round whose parallel failed
    // ends the rounds.
    for (int round = 1; round <= kRounds && !todo.empty(); ++round) {
        std::vector<size_t> again;
        if (!run_round(round, todo, again)) break;
        todo = again;
    }
    // Makes the renames of the last batch durable.
    if (unsynced_) korvana_platform::sync_file_system(state_.c_str());
    if (progress_) fprintf(stderr, "\r\033[K");
}

int Run::main(int argc, char **argv) {
    switch (read_command_line(argc, argv, o_)) {
    case Command::help:
        print_usage(stdout);
        return 0;
    case Command::version:
        printf("cloudmove-tiles %s\n", KORVANA_LIDAR_VERSION_STRING);
        return 0;
    case Command::refused:
        return kRefused;
    case Command::run:
        break;
    }
    self_ = own_folder(argv[0]);
    // Signals noted from here are seen through ending_signal: once the probes are done and on
    // every poll of a round.
    note_ending_signals();
    int status;
    if ((status = check_arguments()) != 0 || (status = list_tiles()) != 0 ||
        (status = read_manifest()) != 0 || (status = probe_here()) != 0) {
        return status;
    }
    if (!o_.sshlogin.empty() && (status = probe_machines()) != 0) return status;
    // A signal noted during the checks or the probes ends the run before any tile runs, with no
    // parallel to stop.
    if (ending_signal() != 0) interrupted(-1);
    // With nothing to run, the map is still drawn and the status is 0.
    if ((status = choose_tiles()) >= 0) {
        write_map();
        return status;
    }
    if ((status = begin_writing()) != 0) return status;
    progress_ = korvana_programs::standard_error_is_terminal();
    run_rounds();
    // The work folder goes before the map is drawn; the records and logs under runs stay.
    remove_tree(work_);
    write_map();
    if (failed_ == 0) {
        printf("%s: %s moved to %s\n", label_.c_str(), count_text(moved_).c_str(), output_.c_str());
        return 0;
    }
    printf("%s: %s moved, %zu failed; mend them and run again with --resume-failed\n",
           label_.c_str(), count_text(moved_).c_str(), failed_);
    // 1 when any tile failed, as the usage gives it.
    return 1;
}

}  // namespace

int run_command(int argc, char **argv) {
    Run run;
    return run.main(argc, argv);
}

}  // namespace tiles
