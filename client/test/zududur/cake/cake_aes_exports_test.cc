// The plain C functions are part of libjexobase_shared.so's external
// interface: they must leave the shared library under their unmangled names,
// and nothing internal of theirs may.

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/shared_library_path.h"

namespace {

const std::set<std::string>& expected_symbols() {
  static const std::set<std::string> names = {
      "cake_aes_uint64_add_uint64",
      "cake_aes_uint64_sub_uint64",
      "cake_aes_uint64_add_int64",
      "cake_aes_ciphertext_len",
      "cake_aes_plaintext_len",
      "cake_aes_generate_key",
      "cake_aes_generate_random_nonce",
      "cake_aes_aesgcm_encrypt",
      "cake_aes_aesgcm_decrypt",
      "cake_aes_encrypt_state_init_with_nonce",
      "cake_aes_encrypt_state_init",
      "cake_aes_encrypt_state_encrypt_next_chunk",
      "cake_aes_encrypt_state_encrypt_final_chunk",
      "cake_aes_encrypt_with_nonce",
      "cake_aes_encrypt",
      "cake_aes_decrypt_state_init",
      "cake_aes_decrypt_state_decrypt_nonfinal_chunk",
      "cake_aes_decrypt_state_decrypt_final_chunk",
      "cake_aes_decrypt_state_authentic_plaintext_len",
      "cake_aes_decrypt",
      "cake_aes_encrypt_writer_init_with_nonce",
      "cake_aes_encrypt_writer_init",
      "cake_aes_encrypt_writer_write",
      "cake_aes_encrypt_writer_finalize",
      "cake_aes_decrypt_reader_init",
      "cake_aes_decrypt_reader_read",
      "cake_aes_decrypt_reader_seek",
      "memcpy_s",
      "memmove_s",
      "memset_s",
      "jx_memset_s",
      "memcmp_s",
  };
  return names;
}

using jexobase::testing::SharedLibraryPath;

// Bytes [offset, offset + len) of a file; empty when the file is shorter.
std::vector<char> read_at(std::ifstream& file, uint64_t offset, uint64_t len) {
  std::vector<char> out(len);
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset));
  if (!file.read(out.data(), static_cast<std::streamsize>(len))) out.clear();
  return out;
}

// Defined, default-visibility global functions of the library's dynamic
// symbol table.
std::set<std::string> exported_functions(const std::string& path) {
  std::set<std::string> names;
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> header = read_at(file, 0, sizeof(Elf64_Ehdr));
  if (header.empty()) return names;
  Elf64_Ehdr eh;
  std::memcpy(&eh, header.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr)) {
    return names;
  }
  const std::vector<char> table =
      read_at(file, eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr));
  if (table.empty()) return names;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), table.data(), table.size());
  for (const Elf64_Shdr& symtab : sections) {
    if (symtab.sh_type != SHT_DYNSYM || symtab.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strtab = sections[symtab.sh_link];
    const std::vector<char> syms = read_at(file, symtab.sh_offset, symtab.sh_size);
    const std::vector<char> strs = read_at(file, strtab.sh_offset, strtab.sh_size);
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= syms.size(); off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, syms.data() + off, sizeof sym);
      const int bind = ELF64_ST_BIND(sym.st_info);
      if (sym.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(sym.st_info) != STT_FUNC ||
          (bind != STB_GLOBAL && bind != STB_WEAK) ||
          ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT || sym.st_name >= strs.size()) {
        continue;
      }
      names.insert(std::string(strs.data() + sym.st_name,
                               strnlen(strs.data() + sym.st_name, strs.size() - sym.st_name)));
    }
  }
  return names;
}

TEST(CakeAesExports, SharedLibraryExportsExactlyThePlainFunctions) {
  const std::string path = SharedLibraryPath();
  ASSERT_EQ(access(path.c_str(), R_OK), 0)
      << path << " is missing; build the jexobase_shared target first";
  const std::set<std::string> all = exported_functions(path);
  ASSERT_FALSE(all.empty()) << "no dynamic symbols read from " << path;

  std::set<std::string> ours;
  for (const auto& name : all) {
    if (name.rfind("cake_aes_", 0) == 0 || expected_symbols().count(name) > 0) ours.insert(name);
  }
  EXPECT_EQ(ours, expected_symbols());
  EXPECT_EQ(all.count("cake_aes_decrypt_reader_read_next_chunk_into_buffer"), 0u);
}

TEST(CakeAesExports, SymbolsResolveFromTheLoadedLibrary) {
  const std::string path = SharedLibraryPath();
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const auto& name : expected_symbols()) {
    void* sym = dlsym(lib, name.c_str());
    ASSERT_NE(sym, nullptr) << name;
    Dl_info info{};
    ASSERT_NE(dladdr(sym, &info), 0) << name;
    const std::string from = info.dli_fname;
    EXPECT_NE(from.find("libjexobase_shared.so"), std::string::npos) << name << " from " << from;
  }
  // Called through C linkage with the declared signatures.
  using LenFn = int (*)(uint64_t, uint64_t*);
  uint64_t len = 0;
  auto ciphertext_len = reinterpret_cast<LenFn>(dlsym(lib, "cake_aes_ciphertext_len"));
  ASSERT_EQ(ciphertext_len(16384, &len), 0);
  EXPECT_EQ(len, 16472u);
  using CopyFn = int (*)(void*, size_t, const void*, size_t);
  auto copy = reinterpret_cast<CopyFn>(dlsym(lib, "memcpy_s"));
  char d[10];
  EXPECT_EQ(copy(d, 10, d + 2, 5), 404);
  dlclose(lib);
}

}  // namespace
