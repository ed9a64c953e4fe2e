// SPDX-License-Identifier: MIT
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

// Every table's case type has a `name`, and every test file keeps its case
// types in its unnamed namespace, as this is. There GoogleTest finds these
// by argument-dependent lookup.
namespace {

// Names each case of a table after its `name` member.
struct CaseName {
	template <class Case>
	std::string operator()(const testing::TestParamInfo<Case>& case_info) const
	{
		return case_info.param.name;
	}
};

// How GoogleTest shows a case in a failure: by its name.
template <class Case, class = decltype(std::declval<const Case&>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c)
{
	return os << c.name;
}

} // namespace
