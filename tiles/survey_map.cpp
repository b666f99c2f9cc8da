#include "survey_map.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace survey_map {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kMinDrawn = 2;  // pixels

// Pixel positions with two decimals, and the files' coordinates as short as
// reads back to the same double; std::to_chars, so that no locale can turn
// the decimal point into a comma. Every pixel position lies within the
// picture, so the buffer is long enough.
void append_number(std::string &out, double value) {
    char text[32];
    const auto [end, error] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
    out.append(text, error == std::errc() ? end : text);
}
void append_coordinate(std::string &out, double value) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    out.append(text, error == std::errc() ? end : text);
}

// The code point of the UTF-8 sequence at `k`, and its length; -1 for a byte
// that begins no well-formed sequence (a stray continuation byte, an overlong
// form, a surrogate, a value above U+10FFFF, a sequence cut short).
int32_t decode_utf8(const std::string &text, size_t k, size_t &length) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(k);
    length = 1;
    if (lead < 0x80) return lead;
    int32_t code;
    int32_t least;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return -1;
    }
    if (text.size() - k < length) return length = 1, -1;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(k + i) & 0xC0) != 0x80) return length = 1, -1;
        code = code << 6 | (byte(k + i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return length = 1, -1;
    }
    return code;
}

// XML 1.0's characters: no control characters other than tab, line feed and
// carriage return, and neither U+FFFE nor U+FFFF.
bool xml_character(int32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000;
}

// `text` as XML character data, well-formed whatever its bytes.
void append_text(std::string &out, const std::string &text) {
    for (size_t k = 0; k < text.size();) {
        size_t length;
        const int32_t code = decode_utf8(text, k, length);
        if (code < 0 || !xml_character(code)) {
            out += "\xEF\xBF\xBD";  // U+FFFD
        } else if (code == '<') {
            out += "&lt;";
        } else if (code == '>') {
            out += "&gt;";
        } else if (code == '&') {
            out += "&amp;";
        } else if (code == '\r') {
            out += "&#13;";  // a parser would read a bare one as a line feed
        } else {
            out.append(text, k, length);
        }
        k += length;
    }
}

bool finite(const Box &box) {
    return std::isfinite(box.minX) && std::isfinite(box.minY) && std::isfinite(box.maxX) &&
           std::isfinite(box.maxY);
}

// Which box a tile shows in which layer.
const Box *input_shown(const Tile &tile) {
    return !tile.failed && finite(tile.input) ? &tile.input : nullptr;
}
const Box *moved_shown(const Tile &tile) {
    return !tile.failed && tile.moved && finite(*tile.moved) ? &*tile.moved : nullptr;
}
const Box *failed_shown(const Tile &tile) {
    return tile.failed && finite(tile.input) ? &tile.input : nullptr;
}

// From the files' coordinates to the picture's pixels. The coordinates are
// taken relative to the middle of the extent, in double, before they are
// scaled, and the document holds pixel positions only: renderers draw in
// single precision, whose steps at a northing of 5e6 are half a unit long.
class Frame {
public:
    explicit Frame(const std::vector<Tile> &tiles, double centreX, double centreY, bool centre) {
        double lo[2] = {kInfinity, kInfinity};
        double hi[2] = {-kInfinity, -kInfinity};
        const auto add = [&](double x, double y) {
            lo[0] = std::min(lo[0], x), hi[0] = std::max(hi[0], x);
            lo[1] = std::min(lo[1], y), hi[1] = std::max(hi[1], y);
        };
        for (const Tile &tile : tiles) {
            for (const Box *box : {input_shown(tile), moved_shown(tile), failed_shown(tile)}) {
                if (box) add(box->minX, box->minY), add(box->maxX, box->maxY);
            }
        }
        if (centre) add(centreX, centreY);
        if (lo[0] > hi[0]) lo[0] = hi[0] = lo[1] = hi[1] = 0;  // nothing to draw

        // Halves first: the extent of two coordinates near the largest
        // double would overflow.
        midX_ = lo[0] * 0.5 + hi[0] * 0.5;
        midY_ = lo[1] * 0.5 + hi[1] * 0.5;
        const double halfX = hi[0] * 0.5 - lo[0] * 0.5;
        const double halfY = hi[1] * 0.5 - lo[1] * 0.5;
        const double halfWidth = (kMapRight - kMapLeft) / 2;
        const double halfHeight = (kMapBottom - kMapTop) / 2;
        scale_ = kInfinity;
        if (halfX > 0) scale_ = halfWidth / halfX;
        if (halfY > 0) scale_ = std::min(scale_, halfHeight / halfY);
        // A single point, or an extent too small for a finite scale.
        if (!std::isfinite(scale_)) scale_ = std::min(halfWidth, halfHeight);
    }

    double x(double fileX) const { return (kMapLeft + kMapRight) / 2 + (fileX - midX_) * scale_; }
    double y(double fileY) const { return (kMapTop + kMapBottom) / 2 - (fileY - midY_) * scale_; }
    double scale() const { return scale_; }  // pixels per file unit

private:
    double midX_;
    double midY_;
    double scale_;
};

void append_rect(std::string &out, double left, double top, double width, double height) {
    out += "<rect x=\"";
    append_number(out, left);
    out += "\" y=\"";
    append_number(out, top);
    out += "\" width=\"";
    append_number(out, width);
    out += "\" height=\"";
    append_number(out, height);
    out += '"';
}

// One footprint, with the tile's name and `what` as its title.
void append_footprint(std::string &out, const Frame &frame, const Box &box, const std::string &name,
                      const char *what) {
    double left = frame.x(std::min(box.minX, box.maxX));
    double right = frame.x(std::max(box.minX, box.maxX));
    double top = frame.y(std::max(box.minY, box.maxY));
    double bottom = frame.y(std::min(box.minY, box.maxY));
    const auto widen = [](double &low, double &high) {
        if (high - low >= kMinDrawn) return;
        const double middle = low / 2 + high / 2;
        low = middle - kMinDrawn / 2, high = middle + kMinDrawn / 2;
    };
    widen(left, right);
    widen(top, bottom);
    append_rect(out, left, top, right - left, bottom - top);
    out += "><title>";
    append_text(out, name);
    out += ": ";
    out += what;
    out += "</title></rect>\n";
}

struct Layer {
    const char *style;
    const Box *(*shown)(const Tile &);
    const char *what;
};

// Grey under blue under red; a failed tile is shown in red alone.
constexpr const char *kInputStyle =
    "fill=\"#bdbdbd\" fill-opacity=\"0.5\" stroke=\"#757575\" stroke-width=\"1\"";
constexpr const char *kMovedStyle =
    "fill=\"#2f6fdf\" fill-opacity=\"0.45\" stroke=\"#1f4fbf\" stroke-width=\"1.5\"";
constexpr const char *kFailedStyle =
    "fill=\"#e02020\" fill-opacity=\"0.6\" stroke=\"#b00000\" stroke-width=\"1.5\"";
constexpr Layer kLayers[] = {{kInputStyle, input_shown, "input"},
                             {kMovedStyle, moved_shown, "moved"},
                             {kFailedStyle, failed_shown, "failed"}};

// A cross in a circle, black on a white halo so that it shows on any tile.
void append_centre_mark(std::string &out, double x, double y) {
    const auto shape = [&](const char *colour, const char *width) {
        out += "<circle cx=\"";
        append_number(out, x);
        out += "\" cy=\"";
        append_number(out, y);
        out += "\" r=\"7\" fill=\"none\" stroke=\"";
        out += colour;
        out += "\" stroke-width=\"";
        out += width;
        out += "\"/>\n<path d=\"M";
        append_number(out, x - 12);
        out += ' ';
        append_number(out, y);
        out += "H";
        append_number(out, x + 12);
        out += "M";
        append_number(out, x);
        out += ' ';
        append_number(out, y - 12);
        out += "V";
        append_number(out, y + 12);
        out += "\" stroke=\"";
        out += colour;
        out += "\" stroke-width=\"";
        out += width;
        out += "\"/>\n";
    };
    shape("#ffffff", "4");
    shape("#000000", "2");
}

void append_scale_bar(std::string &out, double scale) {
    const RoundLength bar = round_length((kMapRight - kMapLeft) / 4 / scale);
    const double left = kMapLeft;
    const double right = kMapLeft + bar.length * scale;
    const double y = (kMapBottom + kHeight) / 2;
    out += "<g stroke=\"#000000\" stroke-width=\"3\"><title>scale bar</title>\n<path d=\"M";
    append_number(out, left);
    out += ' ';
    append_number(out, y);
    out += "H";
    append_number(out, right);
    out += "M";
    append_number(out, left);
    out += ' ';
    append_number(out, y - 8);
    out += "V";
    append_number(out, y + 1.5);
    out += "M";
    append_number(out, right);
    out += ' ';
    append_number(out, y - 8);
    out += "V";
    append_number(out, y + 1.5);
    out += "\"/>\n</g>\n<text x=\"";
    append_number(out, right + 10);
    out += "\" y=\"";
    append_number(out, y + 5);
    out += "\">";
    out += bar.label;
    out += "</text>\n";
}

void append_legend(std::string &out, bool centre) {
    const double y = (kMapBottom + kHeight) / 2;
    const auto label = [&](double x, const char *text) {
        out += "<text x=\"";
        append_number(out, x);
        out += "\" y=\"";
        append_number(out, y + 5);
        out += "\">";
        out += text;
        out += "</text>\n";
    };
    double x = 500;
    for (const Layer &layer : kLayers) {
        append_rect(out, x, y - 6, 16, 12);
        out += ' ';
        out += layer.style;
        out += "/>\n";
        label(x + 22, layer.what);
        x += 85;
    }
    if (centre) {
        append_centre_mark(out, x + 12, y);
        label(x + 30, "rotation centre");
    }
}

}  // namespace

RoundLength round_length(double atMost) {
    if (!(atMost > 0 && atMost <= std::numeric_limits<double>::max())) return {};
    // log10 may land on the wrong side of a power of ten: try the decade
    // above it first.
    const int decade = static_cast<int>(std::floor(std::log10(atMost)));
    for (int n = decade + 1; n >= decade - 1; --n) {
        for (const char mantissa : {'5', '2', '1'}) {
            RoundLength round;
            std::string &label = round.label;
            if (n >= 0 && n <= 6) {
                label.assign(1, mantissa).append(n, '0');
            } else if (n < 0 && n >= -4) {
                label.assign("0.").append(-n - 1, '0').push_back(mantissa);
            } else {
                label.assign(1, mantissa).append("e").append(std::to_string(n));
            }
            const char *end = round.label.data() + round.label.size();
            if (std::from_chars(round.label.data(), end, round.length).ec != std::errc()) continue;
            if (round.length <= atMost) return round;
        }
    }
    return {};
}

std::string svg(const std::vector<Tile> &tiles, double centreX, double centreY, bool rotating) {
    const bool centre = rotating && std::isfinite(centreX) && std::isfinite(centreY);
    const Frame frame(tiles, centreX, centreY, centre);
    size_t moved = 0;
    size_t failed = 0;
    for (const Tile &tile : tiles) {
        moved += moved_shown(tile) != nullptr;
        failed += tile.failed;
    }

    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"1000\" "
        "viewBox=\"0 0 1000 1000\" font-family=\"sans-serif\" font-size=\"14\">\n<title>Survey: ";
    out += std::to_string(tiles.size()) + (tiles.size() == 1 ? " tile, " : " tiles, ");
    out += std::to_string(moved) + " moved, " + std::to_string(failed) + " failed</title>\n";
    static_assert(kWidth == 1000 && kHeight == 1000, "the <svg> element states the size");
    out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    for (const Layer &layer : kLayers) {
        out += "<g ";
        out += layer.style;
        out += ">\n";
        for (const Tile &tile : tiles) {
            if (const Box *box = layer.shown(tile)) {
                append_footprint(out, frame, *box, tile.name, layer.what);
            }
        }
        out += "</g>\n";
    }
    if (centre) {
        out += "<g><title>rotation centre ";
        append_coordinate(out, centreX);
        out += ' ';
        append_coordinate(out, centreY);
        out += "</title>\n";
        append_centre_mark(out, frame.x(centreX), frame.y(centreY));
        out += "</g>\n";
    }
    append_scale_bar(out, frame.scale());
    append_legend(out, centre);
    out += "</svg>\n";
    return out;
}

}  // namespace survey_map
