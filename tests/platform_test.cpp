// The platform layer through its own interface, on every system it is built
// for: 64-bit file offsets, file identity, and the replacement of a file in
// one step. What it wrote is checked through the C++ library, not read back
// through the layer itself.

#include "platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "las_fixture.h"

using fixture::Bytes;
using fixture::TempDir;
using korvana_platform::File;
using korvana_platform::FileFacts;
using korvana_platform::FileKind;
using korvana_platform::Replacement;
using korvana_platform::Target;

namespace {

FileFacts facts_of(const std::string &name) {
    FileFacts facts;
    EXPECT_EQ(korvana_platform::facts_of(name.c_str(), facts), 0) << name;
    return facts;
}

// A pattern that differs from byte to byte and from one place to another.
Bytes pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(k * 7 + seed);
    return bytes;
}

// Writes and reads on both sides of 4 GiB and beyond, in a sparse file: a
// layer that cut an offset to 32 bits would put the bytes 4 GiB too low.
TEST(Platform, PositionedReadsAndWritesBeyondFourGiB) {
    TempDir dir;
    const std::string path = dir / "big.bin";
    const uint64_t fourGiB = uint64_t{1} << 32, end = 5 * fourGiB / 4;
    const Bytes last = pattern(16, 9);
    fixture::write_file(path, {});
    if (!fixture::write_at(path, end - last.size(), last)) GTEST_SKIP() << "no room for the file";

    int error = 0;
    File file = korvana_platform::open_for_update(path.c_str(), error);
    ASSERT_TRUE(file.is_open()) << error;
    const Bytes across = pattern(3000, 1), beyond = pattern(5000, 2);
    EXPECT_EQ(file.write_at(across.data(), across.size(), fourGiB - 1000), 0);
    EXPECT_EQ(file.write_at(beyond.data(), beyond.size(), fourGiB + 123456), 0);
    FileFacts facts;
    ASSERT_EQ(file.facts(facts), 0);
    EXPECT_EQ(facts.kind, FileKind::Regular);
    EXPECT_EQ(facts.size, end);

    Bytes read(last.size());
    EXPECT_EQ(file.read_at(read.data(), read.size(), end - last.size()),
              static_cast<int64_t>(last.size()));
    EXPECT_TRUE(read == last);
    // A read that runs past the end gives what there is.
    read.assign(100, 0);
    EXPECT_EQ(file.read_at(read.data(), read.size(), end - 10), 10);
    EXPECT_EQ(file.close(), 0);

    EXPECT_TRUE(fixture::read_at(path, fourGiB - 1000, across.size()) == across);
    EXPECT_TRUE(fixture::read_at(path, fourGiB + 123456, beyond.size()) == beyond);
    EXPECT_TRUE(fixture::read_at(path, 0, 16) == Bytes(16, 0));
    EXPECT_EQ(std::filesystem::file_size(path), end);
}

TEST(Platform, KindsAndIdentities) {
    TempDir dir;
    const std::string a = dir / "a.las", b = dir / "b.las", link = dir / "link.las";
    fixture::write_file(a, {1, 2, 3});
    fixture::write_file(b, {1, 2, 3});
    std::filesystem::create_hard_link(a, link);

    const FileFacts factsOfA = facts_of(a);
    EXPECT_EQ(factsOfA.kind, FileKind::Regular);
    EXPECT_EQ(factsOfA.size, 3u);
    // One file by three names; another file with the same bytes is another file.
    EXPECT_EQ(facts_of(link).identity, factsOfA.identity);
    EXPECT_EQ(facts_of(dir.path().string() + "/./a.las").identity, factsOfA.identity);
    EXPECT_NE(facts_of(b).identity, factsOfA.identity);

    int error = 0;
    const File opened = korvana_platform::open_for_reading(a.c_str(), error);
    ASSERT_TRUE(opened.is_open());
    FileFacts factsOfOpened;
    ASSERT_EQ(opened.facts(factsOfOpened), 0);
    EXPECT_EQ(factsOfOpened.identity, factsOfA.identity);

    EXPECT_EQ(facts_of(dir.path().string()).kind, FileKind::Directory);
    EXPECT_EQ(facts_of(dir / "missing.las").kind, FileKind::Missing);
    EXPECT_FALSE(
        korvana_platform::open_for_reading((dir / "missing.las").c_str(), error).is_open());
    EXPECT_EQ(error, ENOENT);
}

#ifndef _WIN32
// Where an output lies, found once: a chain of symbolic links is followed to
// the file that the last one names, relative ones from their own folder, and
// a link to nothing yet leads to the name that its output will take; what is
// not a place for a file is told apart.
TEST(Platform, TargetFollowsLinksToTheFileTheyName) {
    TempDir dir;
    const std::string sub = dir / "sub", file = dir / "sub/file.las";
    std::filesystem::create_directory(sub);
    fixture::write_file(file, {1, 2, 3});
    // rel -> sub/link -> file.las (relative to sub), dangling -> sub/new.las,
    // loop -> loop, folder -> sub.
    std::filesystem::create_symlink("link", dir / "sub/self");
    std::filesystem::create_symlink("file.las", dir / "sub/link");
    std::filesystem::create_symlink("sub/link", dir / "rel");
    std::filesystem::create_symlink(sub + "/new.las", dir / "dangling");
    std::filesystem::create_symlink("loop", dir / "loop");
    std::filesystem::create_symlink("sub", dir / "folder");
    struct Case {
        std::string name;
        int error;
        FileKind kind;
        std::string leadsTo;  // the file that a committed replacement becomes, if any
    };
    const Case cases[] = {
        {file, 0, FileKind::Regular, file},
        {dir / "rel", 0, FileKind::Regular, file},
        {dir / "sub/self", 0, FileKind::Regular, file},
        {dir / "dangling", 0, FileKind::Missing, sub + "/new.las"},
        {dir / "missing.las", 0, FileKind::Missing, dir / "missing.las"},
        {dir / "folder", 0, FileKind::Directory, ""},
        {sub + "/", EISDIR, FileKind::Missing, ""},
        {dir / "folder/..", EISDIR, FileKind::Missing, ""},
        {dir / "loop", ELOOP, FileKind::Missing, ""},
        {dir / "nowhere/out.las", ENOENT, FileKind::Missing, ""},
        {"/dev/null", 0, FileKind::Device, ""},
    };
    const Bytes next{'n', 'e', 'w'};
    for (const Case &c : cases) {
        Target target;
        EXPECT_EQ(target.find(c.name.c_str()), c.error) << c.name;
        if (c.error != 0) continue;
        EXPECT_EQ(target.facts().kind, c.kind) << c.name;
        if (c.leadsTo.empty()) continue;
        Replacement replacement;
        ASSERT_EQ(replacement.begin(std::move(target), next.size()), 0) << c.name;
        ASSERT_EQ(replacement.file().write_at(next.data(), next.size(), 0), 0) << c.name;
        int unsynced = -1;
        ASSERT_EQ(replacement.commit(unsynced), 0) << c.name;
        EXPECT_TRUE(fixture::read_file(c.leadsTo) == next) << c.name;
        fixture::write_file(file, {1, 2, 3});
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "rel"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling"));
}
#endif

// Until commit() the name keeps the previous file, byte for byte; afterwards
// it holds the new one, and another name of the previous file keeps that.
// Abandoned, the new version leaves nothing behind.
TEST(Platform, ReplacementIsAllOrNothing) {
    TempDir dir;
    const std::string out = dir / "out.las", other = dir / "other.las";
    const Bytes previous{'o', 'l', 'd'}, next = pattern(100000, 5);
    for (const bool committed : {false, true}) {
        for (const bool existing : {false, true}) {
            const std::string where = std::string(committed ? "committed" : "abandoned") +
                                      (existing ? ", over a previous file" : ", a new file");
            std::filesystem::remove(out);
            std::filesystem::remove(other);
            std::set<std::string> before;
            if (existing) {
                fixture::write_file(out, previous);
                std::filesystem::create_hard_link(out, other);
                before = {"out.las", "other.las"};
            }
            {
                Replacement replacement;
                Target place;
                ASSERT_EQ(place.find(out.c_str()), 0) << where;
                ASSERT_EQ(replacement.begin(std::move(place), next.size()), 0) << where;
                ASSERT_EQ(replacement.file().write_at(next.data(), next.size(), 0), 0) << where;
                FileFacts target;
                ASSERT_EQ(replacement.facts_of_target(target), 0);
                EXPECT_EQ(target.kind, existing ? FileKind::Regular : FileKind::Missing) << where;
                EXPECT_EQ(fixture::exists(out), existing) << where;
                if (existing) {
                    EXPECT_TRUE(fixture::read_file(out) == previous) << where;
                }
                if (committed) {
                    int unsynced = -1;
                    EXPECT_EQ(replacement.commit(unsynced), 0) << where;
                    EXPECT_EQ(unsynced, 0) << where;
                }
            }
            if (committed) {
                EXPECT_TRUE(fixture::read_file(out) == next) << where;
                before.insert("out.las");
            } else if (existing) {
                EXPECT_TRUE(fixture::read_file(out) == previous) << where;
            }
            if (existing) {
                EXPECT_TRUE(fixture::read_file(other) == previous) << where;
            }
            EXPECT_EQ(fixture::names_in(dir.path()), before) << where;
        }
    }
}

// Names are UTF-8 inside the project, whatever the system's own form of them:
// a file made under a name of several scripts is found under that name by
// the system, and the system's file under it by the layer.
TEST(Platform, NamesBeyondAscii) {
    TempDir dir;
    const std::u8string name =
        u8"tuile-\u00e9t\u00e9-\u65e5\u672c-\u0441\u044a\u0435\u043c\u043a\u0430.las";
    const std::filesystem::path path = dir.path() / name;
    const std::string utf8 = fixture::utf8(path);

    Replacement replacement;
    Target target;
    ASSERT_EQ(target.find(utf8.c_str()), 0);
    ASSERT_EQ(replacement.begin(std::move(target), 3), 0);
    ASSERT_EQ(replacement.file().write_at("new", 3, 0), 0);
    int unsynced = -1;
    ASSERT_EQ(replacement.commit(unsynced), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_TRUE(fixture::read_file(path) == (Bytes{'n', 'e', 'w'}));

    fixture::write_file(path, {'o', 'k'});
    EXPECT_EQ(facts_of(utf8).size, 2u);
    int error = 0;
    const File file = korvana_platform::open_for_reading(utf8.c_str(), error);
    ASSERT_TRUE(file.is_open()) << error;
    char text[2];
    EXPECT_EQ(file.read_at(text, 2, 0), 2);
    EXPECT_EQ(std::string(text, 2), "ok");
}

}  // namespace

#ifndef _WIN32
// A new file written whole never replaces another: of two writers, the
// second gets EEXIST and the first one's bytes stay; no hidden file is left.
TEST(Platform, NewFileNeverReplaces) {
    TempDir dir;
    const std::string name = dir / "manifest";
    const Bytes first = pattern(5000, 1), second = pattern(3000, 2);
    ASSERT_EQ(korvana_platform::write_new_file(name.c_str(), first.data(), first.size()), 0);
    EXPECT_EQ(korvana_platform::write_new_file(name.c_str(), second.data(), second.size()), EEXIST);
    EXPECT_TRUE(fixture::read_file(name) == first);
    EXPECT_EQ(fixture::names_in(dir.path()), std::set<std::string>{"manifest"});
    EXPECT_EQ(korvana_platform::write_new_file((dir / "none/manifest").c_str(), first.data(), 1),
              ENOENT);
    EXPECT_EQ(korvana_platform::sync_file_system(dir.path().c_str()), 0);
}

// An output is put in place by a rename on one file system, and by a copy
// beside its place then a rename when its folder lies on another (here
// /dev/shm, where it is another); what stood there is replaced, a link there
// included, and nothing is left but the output.
TEST(Platform, PutInPlace) {
    TempDir dir;
    std::vector<std::string> places{dir.path().string()};
    char shm[] = "/dev/shm/platform-test.XXXXXX";
    const bool other = mkdtemp(shm) != nullptr;
    if (other) places.push_back(shm);
    for (const std::string &place : places) {
        for (const bool existing : {false, true}) {
            const std::string from = dir / "work.las", to = place + "/out.las";
            const Bytes next = pattern(70000, existing ? 3 : 4);
            std::filesystem::remove(to);
            if (existing) std::filesystem::create_symlink(from + ".elsewhere", to);
            fixture::write_file(from, next);
            ASSERT_EQ(korvana_platform::put_in_place(from.c_str(), to.c_str()), 0) << place;
            EXPECT_FALSE(fixture::exists(from)) << place;
            EXPECT_FALSE(std::filesystem::is_symlink(to)) << place;
            EXPECT_TRUE(fixture::read_file(to) == next) << place;
            EXPECT_EQ(fixture::names_in(place), std::set<std::string>{"out.las"}) << place;
            std::filesystem::remove(to);
        }
    }
    EXPECT_EQ(korvana_platform::put_in_place((dir / "missing").c_str(), (dir / "x").c_str()),
              ENOENT);
    if (other) std::filesystem::remove_all(shm);
}
#endif
