// SPDX-License-Identifier: MIT
// What the program writes, as the tests expect it byte for byte: the one
// place its texts are spelt. output-check.cmake reads the prompt and the
// result line's words from the lines that name them.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

// The prompt, with no line end, then the result line. Over a pipe, the whole
// standard output is the two together.
inline constexpr std::string_view prompt = "Enter a number: ";
inline constexpr std::string_view before_number = "Value ";
inline constexpr std::string_view before_double = " multiplied by 2 is ";

// A terminal turns each line end into CR LF: there `line_end` is "\r\n".
inline std::string result_line(std::string_view number, std::string_view doubled,
			       std::string_view line_end = "\n")
{
	return std::string(before_number) + std::string(number) + std::string(before_double) +
	       std::string(doubled) + std::string(line_end);
}

// The line on standard error when reading standard input, or writing
// standard output, failed with `error` (an errno value).
inline std::string read_error(int error)
{
	return std::string("doubler: read error: ") + std::strerror(error) + "\n";
}

inline std::string write_error(int error)
{
	return std::string("doubler: write error: ") + std::strerror(error) + "\n";
}
