/*
 * Builds small LAS files as images in memory, writes and reads them, and takes them apart for the
 * tests. make_las() gives a consistent header and records, add_vlr() inserts records before the
 * points and moves OffsetToData, and to_bytes() lays out header, vlrs, records and tail in that
 * order. header_of(), point_of() and read_at() read an image or file back. TempDir gives each test
 * a folder of its own.
 */
#include "las_fixture.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>  // FSCTL_SET_SPARSE
#endif

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "Korvana_LiDAR_internal.h"

namespace fixture {

LasFile make_las(uint8_t versionMinor, uint8_t format, const std::vector<Point> &points) {
    // The format indexes recordLengthOfFormat, so it is checked before the lookup.
    if (format > 3) throw std::invalid_argument("point data formats are 0 to 3");
    LasFile las{};
    LAS12Header &h = las.header;
    // The defaults leave some bytes as they were: `las{}` has cleared them.
    initialize_header12(&h);
    h.VersionMinor = versionMinor;
    h.PointDataFormatID = format;
    const uint16_t length = korvana_internal::recordLengthOfFormat[format];
    h.PointDataRecordLength = length;
    // The point count goes into NumberOfPointReturns.
    h.NumberOfPointReturns = static_cast<uint32_t>(points.size());
    h.XScaleFactor = h.YScaleFactor = h.ZScaleFactor = 0.01;

    las.records.assign(points.size() * length, 0);
    // These starting values let the first point set every bound. With no points the header keeps
    // the bounds that initialize_header12() gave.
    double maxX = -1e300, minX = 1e300, maxY = -1e300, minY = 1e300, maxZ = -1e300, minZ = 1e300;
    uint32_t byReturn[5] = {};
    for (size_t k = 0; k < points.size(); ++k) {
        const Point &p = points[k];
        uint8_t *r = las.records.data() + k * length;
        memcpy(r, &p.X, 4);
        memcpy(r + 4, &p.Y, 4);
        memcpy(r + 8, &p.Z, 4);
        // The pattern is truncated to a byte: record 10, byte 12 gives 310 + 84 + 3 = 397, stored
        // as 141. Byte 14 is then overwritten with the bitfield.
        for (size_t b = 12; b < length; ++b) r[b] = static_cast<uint8_t>(k * 31 + b * 7 + 3);
        memcpy(r + 14, &p.bitfield, 1);
        // The return number is the low three bits. Values 0, 6 and 7 are counted in no slot.
        const int returnNumber = p.bitfield & 7;
        if (returnNumber >= 1 && returnNumber <= 5) ++byReturn[returnNumber - 1];
        // Bounds are in scaled units with offset 0: X = 150 gives 1.5.
        maxX = std::max(maxX, p.X * 0.01);
        minX = std::min(minX, p.X * 0.01);
        maxY = std::max(maxY, p.Y * 0.01);
        minY = std::min(minY, p.Y * 0.01);
        maxZ = std::max(maxZ, p.Z * 0.01);
        minZ = std::min(minZ, p.Z * 0.01);
    }
    memcpy(h.NumberOfPointsByReturn, byReturn, sizeof byReturn);
    if (!points.empty()) {
        h.MaxX = maxX;
        h.MinX = minX;
        h.MaxY = maxY;
        h.MinY = minY;
        h.MaxZ = maxZ;
        h.MinZ = minZ;
    }
    return las;
}

void add_vlr(LasFile &las, uint16_t recordId, const Bytes &payload) {
    // The 54-byte header has 2 reserved bytes, a 16-byte user ID at byte 2, the record ID at 18,
    // the payload length at 20 and a 32-byte description at 22.
    Bytes vlr(54, 0);
    const uint16_t length = static_cast<uint16_t>(payload.size());
    memcpy(vlr.data() + 2, "LASF_Projection", 15);
    memcpy(vlr.data() + 18, &recordId, 2);
    memcpy(vlr.data() + 20, &length, 2);
    memcpy(vlr.data() + 22, "test record", 11);
    vlr.insert(vlr.end(), payload.begin(), payload.end());
    las.vlrs.insert(las.vlrs.end(), vlr.begin(), vlr.end());
    // OffsetToData covers the header and every record so far. One record with a 4-byte payload
    // gives 227 + 58 = 285.
    las.header.OffsetToData = static_cast<uint32_t>(sizeof(LAS12Header) + las.vlrs.size());
    las.header.NumberOfVariableLengthRecords = las.header.NumberOfVariableLengthRecords + 1;
}

Bytes to_bytes(const LasFile &las) {
    Bytes bytes(sizeof(LAS12Header) + las.vlrs.size() + las.records.size() + las.tail.size());
    uint8_t *at = bytes.data();
    memcpy(at, &las.header, sizeof(LAS12Header));
    at += sizeof(LAS12Header);
    for (const Bytes *piece : {&las.vlrs, &las.records, &las.tail}) {
        // memcpy is never handed the data() of an empty piece.
        if (!piece->empty()) memcpy(at, piece->data(), piece->size());
        at += piece->size();
    }
    return bytes;
}

void write_file(const std::filesystem::path &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_las(const std::filesystem::path &path, const LasFile &las) {
    write_file(path, to_bytes(las));
}

Bytes read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_at(const std::filesystem::path &path, uint64_t offset, const Bytes &bytes) {
#ifdef _WIN32
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path.string());
    DWORD unused = 0;
    // If the file cannot be made sparse, the write below still works and only takes real space.
    // The handle was opened without sharing, so it is closed before the stream opens the file.
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr);
    CloseHandle(h);
#endif
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    // Seeking past the end and writing there grows the file, and the gap reads as zeros.
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The size check catches a short write. At offset 4 GiB with 16 bytes, the file must reach
    // 4294967312 bytes.
    return !out.fail() && std::filesystem::file_size(path) >= offset + bytes.size();
}

Bytes read_at(const std::filesystem::path &path, uint64_t offset, size_t size) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes bytes(size);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size));
    // A start past the end reads nothing, which gives an empty result.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

bool exists(const std::string &path) {
    std::error_code ignored;
    // symlink_status() looks at the link and not its target. Any error counts as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

std::string utf8(const std::filesystem::path &path) {
    const std::u8string text = path.u8string();
    // The char8_t bytes are copied unchanged into a plain string.
    return std::string(text.begin(), text.end());
}

std::set<std::string> names_in(const std::filesystem::path &dir) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

LAS12Header header_of(const Bytes &bytes) {
    if (bytes.size() < sizeof(LAS12Header)) throw std::runtime_error("no LAS header");
    LAS12Header h;
    // The header is copied out rather than cast in place.
    memcpy(&h, bytes.data(), sizeof h);
    return h;
}

Bounds bounds_of(const LAS12Header &h) {
    return {h.MaxX, h.MinX, h.MaxY, h.MinY, h.MaxZ, h.MinZ};
}

std::ostream &operator<<(std::ostream &os, const Bounds &b) {
    return os << "X " << b.MinX << ".." << b.MaxX << ", Y " << b.MinY << ".." << b.MaxY << ", Z "
              << b.MinZ << ".." << b.MaxZ;
}

Point point_of(const Bytes &bytes, uint32_t offsetToData, uint16_t recordLength, size_t k) {
    Point p;
    // Record `k` must lie inside `bytes`; nothing here checks it.
    const uint8_t *r = bytes.data() + offsetToData + k * recordLength;
    memcpy(&p.X, r, 4);
    memcpy(&p.Y, r + 4, 4);
    memcpy(&p.Z, r + 8, 4);
    memcpy(&p.bitfield, r + 14, 1);
    return p;
}

TempDir::TempDir() {
    // One generator, seeded once, names the folders of every TempDir.
    static std::mt19937_64 names{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ =
            std::filesystem::temp_directory_path() / ("korvana-test-" + std::to_string(names()));
        // create_directory() returns false when the name already exists, so a clash tries another
        // name, up to 100 times.
        if (std::filesystem::create_directory(path_)) return;
    }
    throw std::runtime_error("no new folder in " + std::filesystem::temp_directory_path().string());
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken write permission away from a folder inside.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
        // Links are skipped so that permissions outside the folder stay as they are. Errors are
        // ignored because a destructor must not throw.
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace fixture
