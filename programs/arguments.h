// What the commands of this project take from their command lines.
#ifndef KORVANA_PROGRAMS_ARGUMENTS_H
#define KORVANA_PROGRAMS_ARGUMENTS_H

namespace korvana_programs {

// Reads `text` as a decimal number when the whole text is one, blanks around
// it aside: an optional sign, digits with at most one decimal point (at least
// one digit), and an optional exponent ("e" or "E", an optional sign and
// digits). The value is the double nearest to it (strtod's), a negative zero
// included. Anything else is not a number: a decimal comma ("12,5"), a unit
// ("0.5rad"), a minus sign other than ASCII's, two numbers ("512 330"),
// hexadecimal, "inf" and "nan". Neither is a number too large for a double.
// Returns whether `text` is a number; `value` is set only then.
bool read_number(const char *text, double &value);

}  // namespace korvana_programs

#endif  // KORVANA_PROGRAMS_ARGUMENTS_H
