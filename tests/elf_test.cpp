// SPDX-License-Identifier: MIT
// The built program carries the hardening a distribution build has, read
// straight from its ELF headers.

#include "child_process.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <elf.h>
#include <gtest/gtest.h>

namespace {

struct ElfFacts {
	Elf64_Half type = ET_NONE;
	bool has_interpreter = false;
	bool has_relro = false;
	bool has_stack_header = false;
	bool stack_executable = false;
	bool needs_libraries = false;
	bool bind_now = false;
	bool pie_flag = false;
	bool text_relocations = false;
};

template <class T>
T read_at(const std::vector<char>& file, std::size_t offset)
{
	if (offset > file.size() || file.size() - offset < sizeof(T))
		throw std::runtime_error("ELF structure runs past the end of the file");
	T value;
	std::memcpy(&value, file.data() + offset, sizeof value);
	return value;
}

template <class Ehdr, class Phdr, class Dyn>
ElfFacts parse(const std::vector<char>& file)
{
	ElfFacts facts;
	const auto header = read_at<Ehdr>(file, 0);
	facts.type = header.e_type;
	for (std::size_t i = 0; i < header.e_phnum; ++i) {
		const auto segment = read_at<Phdr>(file, header.e_phoff + i * header.e_phentsize);
		switch (segment.p_type) {
		case PT_INTERP:
			facts.has_interpreter = true;
			break;
		case PT_GNU_RELRO:
			facts.has_relro = true;
			break;
		case PT_GNU_STACK:
			facts.has_stack_header = true;
			facts.stack_executable = (segment.p_flags & PF_X) != 0;
			break;
		case PT_DYNAMIC:
			for (std::size_t at = segment.p_offset; at + sizeof(Dyn) <= segment.p_offset + segment.p_filesz;
			     at += sizeof(Dyn)) {
				const auto entry = read_at<Dyn>(file, at);
				if (entry.d_tag == DT_NULL)
					break;
				if (entry.d_tag == DT_NEEDED)
					facts.needs_libraries = true;
				if (entry.d_tag == DT_BIND_NOW)
					facts.bind_now = true;
				if (entry.d_tag == DT_TEXTREL)
					facts.text_relocations = true;
				if (entry.d_tag == DT_FLAGS) {
					facts.bind_now |= (entry.d_un.d_val & DF_BIND_NOW) != 0;
					facts.text_relocations |= (entry.d_un.d_val & DF_TEXTREL) != 0;
				}
				if (entry.d_tag == DT_FLAGS_1) {
					facts.bind_now |= (entry.d_un.d_val & DF_1_NOW) != 0;
					facts.pie_flag = (entry.d_un.d_val & DF_1_PIE) != 0;
				}
			}
			break;
		default:
			break;
		}
	}
	return facts;
}

class BuiltProgram : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		std::ifstream in(doubler_path, std::ios::binary);
		ASSERT_TRUE(in) << "cannot open " << doubler_path;
		const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
		ASSERT_GE(file.size(), std::size_t{EI_NIDENT});
		ASSERT_EQ(std::memcmp(file.data(), ELFMAG, SELFMAG), 0) << "not an ELF file";
		if (file[EI_CLASS] == ELFCLASS64)
			facts = parse<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(file);
		else
			facts = parse<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(file);
	}

	static inline ElfFacts facts;
};

TEST_F(BuiltProgram, IsPositionIndependentExecutable)
{
	EXPECT_EQ(facts.type, ET_DYN);
	EXPECT_TRUE(facts.pie_flag) << "DF_1_PIE missing from DT_FLAGS_1";
	EXPECT_FALSE(facts.text_relocations);
}

TEST_F(BuiltProgram, HasFullRelro)
{
	EXPECT_TRUE(facts.has_relro) << "no PT_GNU_RELRO segment";
	EXPECT_TRUE(facts.bind_now) << "relocations are not bound at start-up";
}

TEST_F(BuiltProgram, StackIsNotExecutable)
{
	ASSERT_TRUE(facts.has_stack_header) << "no PT_GNU_STACK segment; the stack defaults to executable";
	EXPECT_FALSE(facts.stack_executable);
}

TEST_F(BuiltProgram, IsStaticExactlyWhenConfiguredSo)
{
	const bool configured_static = DOUBLER_STATIC_LINK;
	EXPECT_EQ(facts.has_interpreter, !configured_static) << "PT_INTERP (the dynamic loader)";
	EXPECT_EQ(facts.needs_libraries, !configured_static) << "DT_NEEDED (shared libraries)";
}

} // namespace
