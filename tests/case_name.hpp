// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include <gtest/gtest.h>

// Names each case of a table after its `name` member.
struct CaseName {
	template <class Case>
	std::string operator()(const testing::TestParamInfo<Case>& case_info) const
	{
		return case_info.param.name;
	}
};
