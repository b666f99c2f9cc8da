/*
 * Finds the tiles of a survey by walking its folder tree, and decides which slice each tile falls
 * in. list_survey stats the root and gives a Search the root's identity as the first folder above.
 * Search::folder reads one folder's names and passes each to entry. entry follows links, goes into
 * subfolders by calling folder again, and adds tiles or skip notes to the shared Listing. The
 * first failure stops the whole walk and leaves its reason in the Listing's error.
 */
#include "survey.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tiles {

bool has_extension(std::string_view name, std::string_view extension) {
    // A name no longer than the extension has no room for the dot, so "las" alone is not a tile.
    if (name.size() <= extension.size()) return false;
    const std::string_view end = name.substr(name.size() - extension.size() - 1);
    if (end[0] != '.') return false;
    for (size_t k = 0; k < extension.size(); ++k) {
        // Or-ing 0x20 lowers an upper-case ASCII letter and leaves a lower-case one as it is: 'L'
        // (0x4C) becomes 'l' (0x6C), so "A.LAS" and "a.las" both match.
        if ((end[k + 1] | 0x20) != extension[k]) return false;
    }
    return true;
}

bool is_tile_name(std::string_view name) {
    return has_extension(name, "las");
}

uint32_t shard_hash(std::string_view tile) {
    uint32_t hash = 2166136261u;
    for (const char c : tile) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

bool in_shard(std::string_view tile, uint32_t k, uint32_t n) {
    // Slices are counted from 1 but remainders from 0: with n = 4, a hash of 10 leaves 2, so the
    // tile falls in slice k = 3.
    return shard_hash(tile) % n == k - 1;
}

namespace {

using korvana_platform::FileIdentity;

FileIdentity identity_of(const struct stat &info) {
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

bool contains(const std::vector<FileIdentity> &set, const FileIdentity &id) {
    return std::find(set.begin(), set.end(), id) != set.end();
}

class Search {
public:
    Search(const std::vector<FileIdentity> &excluded, Listing &found)
        : excluded_(excluded), said_(excluded.size(), false), found_(found) {}

    // Searches the folder `path` (whose path below the survey is `below`,
    // empty or ending in "/"), with `above` the folders that lead to it.
    bool folder(const std::string &path, const std::string &below,
                std::vector<FileIdentity> &above) {
        DIR *dir = opendir(path.empty() ? "/" : path.c_str());
        if (dir == nullptr) return fail(path, errno);
        std::vector<std::string> names;
        // readdir returns null both at the end and on an error, so errno is cleared before each
        // call to tell the two apart.
        errno = 0;
        while (const dirent *entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
            errno = 0;
        }
        const int error = errno;
        const int fd = dirfd(dir);
        bool ok = error == 0 || fail(path, error);
        for (const std::string &name : names) {
            if (!ok) break;
            // The walk stops at the first entry that fails. The folder stays open until its whole
            // subtree is searched, because entry looks names up relative to its descriptor.
            ok = entry(fd, path + "/" + name, below + name, name, above);
        }
        closedir(dir);
        return ok;
    }

private:
    bool entry(int fd, const std::string &path, const std::string &below, const std::string &name,
               std::vector<FileIdentity> &above) {
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW first tells a link apart. The second call then stats what the link
        // leads to, so links to files and to folders are followed.
        if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(path, errno);
        const bool link = S_ISLNK(info.st_mode);
        if (link && fstatat(fd, name.c_str(), &info, 0) != 0) {
            // A link to nothing may stand for a folder of tiles that is not
            // mounted: it is named, whatever its name.
            if (errno != ENOENT && errno != ELOOP) return fail(path, errno);
            found_.skipped.push_back("skipped " + below + ": a link that leads nowhere");
            return true;
        }
        if (S_ISDIR(info.st_mode)) {
            const FileIdentity id = identity_of(info);
            for (size_t k = 0; k < excluded_.size(); ++k) {
                if (excluded_[k] != id) continue;
                // An excluded folder reached again through another link is left out without a
                // second note.
                if (!said_[k])
                    found_.skipped.push_back("left out " + below + "/: it holds the outputs");
                said_[k] = true;
                return true;
            }
            // `above` holds the identities of the folders from the root down to this one, so a
            // link back to any of them would loop.
            if (contains(above, id)) {
                found_.skipped.push_back("skipped " + below + ": a link to a folder that holds it");
                return true;
            }
            above.push_back(id);
            const bool ok = folder(path, below + "/", above);
            above.pop_back();
            return ok;
        }
        // Files and links whose names do not end in ".las" are passed over without a note.
        if (!is_tile_name(name)) return true;
        if (S_ISREG(info.st_mode)) {
            found_.tiles.push_back(below);
        } else {
            found_.skipped.push_back("skipped " + below + ": not a regular file");
        }
        return true;
    }

    bool fail(const std::string &path, int error) {
        found_.error = path + ": " + strerror(error);
        return false;
    }

    const std::vector<FileIdentity> &excluded_;
    std::vector<bool> said_;
    Listing &found_;
};

}  // namespace

Listing list_survey(const std::string &folder, const std::vector<FileIdentity> &excluded) {
    Listing found;
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) {
        found.error = folder + ": " + strerror(errno);
        return found;
    }
    // The root counts as the first folder above, so a link back to the survey folder itself is
    // also skipped.
    std::vector<FileIdentity> above{identity_of(info)};
    Search search(excluded, found);
    // The root of the file system has no name to add a "/" to.
    if (search.folder(folder == "/" ? "" : folder, "", above)) {
        std::sort(found.tiles.begin(), found.tiles.end());
    } else {
        // After a failure no partial list is returned: the tiles are cleared, while the error and
        // the skip notes are kept.
        found.tiles.clear();
    }
    return found;
}

}  // namespace tiles
