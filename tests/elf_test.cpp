// SPDX-License-Identifier: MIT
// The built program carries the hardening a distribution build has, read
// straight from its ELF headers. What the builder's flags turned off, or
// the toolchain could not give, the build names in DOUBLER_NO_<NAME>, and
// the test for it skips saying so. For a program this build did not make
// (DOUBLER_TEST_PROGRAM), only the PIE check runs.

#include "child_process.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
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
	bool calls_stack_protector = false; // imports __stack_chk_fail
};

// Offsets are as wide as the file format makes them (64 bits in a 64-bit
// ELF file, whatever the machine the tests run on), and checked against the
// file's size before they are used as the machine's own.
template <class T> T read_at(const std::vector<char>& file, std::uint64_t offset)
{
	if (offset > file.size() || file.size() - offset < sizeof(T))
		throw std::runtime_error("ELF structure runs past the end of the file");
	T value;
	std::memcpy(&value, file.data() + static_cast<std::size_t>(offset), sizeof value);
	return value;
}

template <class Ehdr, class Phdr, class Shdr, class Dyn, class Sym>
ElfFacts parse(const std::vector<char>& file)
{
	ElfFacts facts;
	const auto header = read_at<Ehdr>(file, 0);
	facts.type = header.e_type;
	for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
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
			for (std::uint64_t at = segment.p_offset;
			     at + sizeof(Dyn) <= segment.p_offset + segment.p_filesz;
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
					facts.text_relocations |=
						(entry.d_un.d_val & DF_TEXTREL) != 0;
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
	for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
		const auto section = read_at<Shdr>(file, header.e_shoff + i * header.e_shentsize);
		if (section.sh_type != SHT_DYNSYM || section.sh_entsize == 0)
			continue;
		const auto names =
			read_at<Shdr>(file, header.e_shoff + section.sh_link * header.e_shentsize);
		for (std::uint64_t at = section.sh_offset;
		     at + sizeof(Sym) <= section.sh_offset + section.sh_size;
		     at += section.sh_entsize) {
			const auto symbol = read_at<Sym>(file, at);
			const std::uint64_t name = names.sh_offset + symbol.st_name;
			const std::string_view wanted = "__stack_chk_fail";
			if (symbol.st_shndx == SHN_UNDEF && name + wanted.size() < file.size() &&
			    std::string_view(file.data() + static_cast<std::size_t>(name)) ==
				    wanted)
				facts.calls_stack_protector = true;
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
		const std::vector<char> file{std::istreambuf_iterator<char>(in),
					     std::istreambuf_iterator<char>()};
		ASSERT_GE(file.size(), std::size_t{EI_NIDENT});
		ASSERT_EQ(std::memcmp(file.data(), ELFMAG, SELFMAG), 0) << "not an ELF file";
		if (file[EI_CLASS] == ELFCLASS64)
			facts = parse<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Dyn, Elf64_Sym>(
				file);
		else
			facts = parse<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Dyn, Elf32_Sym>(
				file);
	}

	static inline ElfFacts facts;
};

TEST_F(BuiltProgram, IsPositionIndependentExecutable)
{
	EXPECT_EQ(facts.type, ET_DYN)
		<< "e_type: ET_DYN (3) for a PIE, ET_EXEC (2) at a fixed address";
	EXPECT_TRUE(facts.pie_flag) << "DF_1_PIE missing from DT_FLAGS_1";
	EXPECT_FALSE(facts.text_relocations)
		<< "DT_TEXTREL or DF_TEXTREL: the code is relocated in place";
}

// Why a check of what this build's configuration promises cannot be made
// ("" where it can): the program under test is not the one this build made,
// or the build left out what the check looks for (`left_out`, its reason).
std::string unpromised(const char* left_out)
{
	if (!program_built_here)
		return std::string(doubler_path) +
		       " is not the program this build made: how it was linked and hardened is for "
		       "its own build's tests to check";
	if (*left_out != '\0')
		return std::string("left out of this build: ") + left_out;
	return "";
}

// Skips the test, saying why, where unpromised() gives a reason.
#define SKIP_IF_UNPROMISED(left_out)                                                               \
	if (const std::string reason = unpromised(left_out); !reason.empty())                      \
	GTEST_SKIP() << reason

TEST_F(BuiltProgram, RelocationsAreReadOnly)
{
	SKIP_IF_UNPROMISED(DOUBLER_NO_RELRO);
	EXPECT_TRUE(facts.has_relro) << "no PT_GNU_RELRO segment";
}

TEST_F(BuiltProgram, RelocationsAreDoneAtStartUp)
{
	SKIP_IF_UNPROMISED(DOUBLER_NO_BIND_NOW);
	EXPECT_TRUE(facts.bind_now)
		<< "no DT_BIND_NOW, DF_BIND_NOW or DF_1_NOW: relocations are bound lazily";
}

TEST_F(BuiltProgram, StackIsNotExecutable)
{
	SKIP_IF_UNPROMISED(DOUBLER_NO_NOEXECSTACK);
	ASSERT_TRUE(facts.has_stack_header)
		<< "no PT_GNU_STACK segment; the stack defaults to executable";
	EXPECT_FALSE(facts.stack_executable) << "PT_GNU_STACK asks for an executable stack";
}

// A protected function that finds its stack overwritten calls
// __stack_chk_fail, which a dynamically linked program imports from the C
// library. (A static one holds the C library's own calls to it, whatever
// the program's flags, so there is nothing to see there.)
#if !DOUBLER_STATIC_PIE || !DOUBLER_BUILT_HERE
TEST_F(BuiltProgram, HasStackProtector)
{
	SKIP_IF_UNPROMISED(DOUBLER_NO_STACK_PROTECTOR);
	EXPECT_TRUE(facts.calls_stack_protector) << "__stack_chk_fail is not imported";
}
#endif

TEST_F(BuiltProgram, IsStaticExactlyWhenConfiguredSo)
{
	SKIP_IF_UNPROMISED("");
	const bool configured_static = DOUBLER_STATIC_PIE;
	EXPECT_EQ(facts.has_interpreter, !configured_static) << "PT_INTERP (the dynamic loader)";
	EXPECT_EQ(facts.needs_libraries, !configured_static) << "DT_NEEDED (shared libraries)";
}

} // namespace
