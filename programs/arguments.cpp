#include "arguments.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace korvana_programs {
namespace {

bool is_blank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

bool is_digit(char ch) {
    return ch >= '0' && ch <= '9';
}

// The length of the number at the start of `p`, or 0 if none starts there.
size_t number_length(const char *p) {
    const char *start = p;
    if (*p == '+' || *p == '-') ++p;
    size_t digits = 0;
    for (; is_digit(*p); ++p) ++digits;
    if (*p == '.') {
        for (++p; is_digit(*p); ++p) ++digits;
    }
    if (digits == 0) return 0;
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        if (!is_digit(*p)) return 0;
        while (is_digit(*p)) ++p;
    }
    return static_cast<size_t>(p - start);
}

}  // namespace

bool read_number(const char *text, double &value) {
    const char *p = text;
    while (is_blank(*p)) ++p;
    const size_t n = number_length(p);
    if (n == 0) return false;
    const char *end = p + n;
    while (is_blank(*end)) ++end;
    if (*end != '\0') return false;
    // strtod reads the same text whole: it takes nothing that the grammar
    // above refused, since the number ends where the blanks or the text do.
    const double v = strtod(std::string(p, n).c_str(), nullptr);
    if (!std::isfinite(v)) return false;
    value = v;
    return true;
}

}  // namespace korvana_programs
