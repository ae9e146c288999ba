/*
 * Lists the symbols an ELF file defines for others, by parsing its section headers and dynamic
 * symbol table directly, and turns mangled names into readable ones. ExtraExports checks the
 * identification bytes, then picks the template instance for the file's word size, which filters
 * the table through a bounds-checked reader. Nothing of the file is mapped or run. The names
 * returned are still mangled; ShortName builds on Demangled, and FromStandardLibrary on ShortName,
 * so a change to the shortening also changes which symbols count as the library's.
 */
#include "sdk/inspect/plugin_exports.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace korvid {
namespace {

const char* const kEntryPoints[] = {"Load", "Unload", "Open", "Close",
                                    "Read", "Write",  "Seek", "IOCTL"};
// Names that linking itself puts into a file. They are matched by exact name, in addition to the
// filter on absolute symbols, since a linker may also define them relative to a section.
const char* const kLinkerSymbols[] = {"_init", "_fini", "_edata", "_end", "__bss_start"};

// The open file, read by offset; every read is checked against its size, so
// a damaged file gives no symbols rather than a bad read.
class ElfFile {
 public:
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer. For anything
  // but a regular file size_ stays 0, so any read of at least one byte fails and the caller sees
  // no ELF file.
  explicit ElfFile(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    struct stat status;
    if (fd_ >= 0 && fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
      size_ = static_cast<uint64_t>(status.st_size);
    }
  }
  ~ElfFile() {
    if (fd_ >= 0) close(fd_);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // The second test subtracts instead of adding, because offset + length taken from a file could
  // wrap around. With size 100 and offset 90, a length of 20 fails as 20 > 10. A length of 0
  // succeeds without a pread.
  bool Read(uint64_t offset, void* out, uint64_t length) const {
    if (offset > size_ || length > size_ - offset) return false;
    char* to = static_cast<char*>(out);
    while (length > 0) {
      const ssize_t got = pread(fd_, to, length, static_cast<off_t>(offset));
      // Zero means the file became shorter after its size was taken; without this test the loop
      // would never end.
      if (got <= 0) return false;
      to += got;
      offset += static_cast<uint64_t>(got);
      length -= static_cast<uint64_t>(got);
    }
    return true;
  }
  uint64_t Size() const { return size_; }

 private:
  const int fd_;
  uint64_t size_ = 0;
};

bool Listed(const char* const* names, size_t count, const char* name) {
  return std::any_of(names, names + count, [&](const char* n) { return strcmp(n, name) == 0; });
}

// Header, section header and symbol types of one ELF class. Only files in
// this machine's byte order are read: those are the ones the loader takes.
template <typename Ehdr, typename Shdr, typename Sym, unsigned char (*Bind)(unsigned char),
          unsigned char (*Type)(unsigned char)>
std::vector<ExportedSymbol> Exports(const ElfFile& file) {
  std::vector<ExportedSymbol> names;
  Ehdr header;
  // The entry size must equal the structure's, since the section headers are read below as one
  // packed array.
  if (!file.Read(0, &header, sizeof header) || header.e_shentsize != sizeof(Shdr)) return names;
  std::vector<Shdr> sections(header.e_shnum);
  if (sections.empty() ||
      !file.Read(header.e_shoff, sections.data(), sizeof(Shdr) * sections.size())) {
    return names;
  }
  for (const Shdr& table : sections) {
    if (table.sh_type != SHT_DYNSYM || table.sh_entsize != sizeof(Sym)) continue;
    // sh_link of a symbol table is the index of its string table. It comes from the file, so it is
    // checked before it is used as an index.
    if (table.sh_link >= sections.size()) return names;
    const Shdr& strings = sections[table.sh_link];
    // Checked before the buffers are allocated, so that a false size in a header cannot ask for
    // more memory than the file has bytes.
    if (strings.sh_size > file.Size() || table.sh_size > file.Size()) return names;
    std::string text(strings.sh_size, '\0');
    std::vector<Sym> symbols(table.sh_size / sizeof(Sym));
    if (!file.Read(strings.sh_offset, &text[0], text.size()) ||
        !file.Read(table.sh_offset, symbols.data(), sizeof(Sym) * symbols.size())) {
      return names;
    }
    for (const Sym& symbol : symbols) {
      const unsigned char bind = Bind(symbol.st_info), type = Type(symbol.st_info);
      // Undefined symbols are the plugin's imports, not its exports.
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx == SHN_ABS) continue;
      if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_TLS && type != STT_GNU_IFUNC &&
          type != STT_COMMON) {
        continue;
      }
      // The low two bits of st_other hold the visibility; hidden and internal symbols cannot be
      // bound from other libraries.
      if ((symbol.st_other & 0x3) != STV_DEFAULT && (symbol.st_other & 0x3) != STV_PROTECTED) {
        continue;
      }
      // Together with the terminator std::string keeps after its contents, this bounds the name
      // even when the table's last string lacks its own zero byte.
      if (symbol.st_name >= text.size()) continue;
      const char* name = text.c_str() + symbol.st_name;
      if (Listed(kEntryPoints, sizeof kEntryPoints / sizeof *kEntryPoints, name) ||
          Listed(kLinkerSymbols, sizeof kLinkerSymbols / sizeof *kLinkerSymbols, name)) {
        continue;
      }
      names.push_back({name, bind == STB_WEAK || bind == STB_GNU_UNIQUE});
    }
    // An ELF file has at most one dynamic symbol table, so the search ends with the first.
    break;
  }
  return names;
}

// The ELF macros cannot be template arguments, so these functions wrap them for Exports.
unsigned char Bind32(unsigned char info) { return ELF32_ST_BIND(info); }
unsigned char Type32(unsigned char info) { return ELF32_ST_TYPE(info); }
unsigned char Bind64(unsigned char info) { return ELF64_ST_BIND(info); }
unsigned char Type64(unsigned char info) { return ELF64_ST_TYPE(info); }

}  // namespace

std::vector<ExportedSymbol> ExtraExports(const std::string& path) {
  ElfFile file(path);
  unsigned char ident[EI_NIDENT];
  if (!file.Read(0, ident, sizeof ident) || memcmp(ident, ELFMAG, SELFMAG) != 0) return {};
  const unsigned char ownData =
      __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  if (ident[EI_DATA] != ownData) return {};
  if (ident[EI_CLASS] == ELFCLASS32) {
    return Exports<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Bind32, Type32>(file);
  }
  if (ident[EI_CLASS] == ELFCLASS64) {
    return Exports<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Bind64, Type64>(file);
  }
  return {};
}

std::string Demangled(const std::string& name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence free as the deleter. A name it rejects,
  // such as "ProbeSetup", comes back unchanged.
  std::unique_ptr<char, decltype(&free)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &free);
  return status == 0 && text ? std::string(text.get()) : name;
}

// Copies the demangled name character by character, dropping what lies between angle brackets and
// stopping at the parameters, then cuts off the return type. "std::vector<int, std::allocator<int>
// >::push_back(int const&)" becomes "std::vector<...>::push_back": depth reaches 2 inside the
// allocator, and the placeholder is written just once, on the step from 0 to 1.
std::string ShortName(const std::string& name) {
  const std::string full = Demangled(name);
  std::string out;
  int depth = 0;
  // Inside a return type's "decltype (...)", whose parentheses are not the
  // parameters.
  int decltypeDepth = 0;
  for (char c : full) {
    if (decltypeDepth > 0) {
      if (c == '(') ++decltypeDepth;
      if (c == ')') --decltypeDepth;
      continue;
    }
    // "decltype " has nine characters. It has already been copied to out, but as part of the
    // return type it goes when the text is cut at the last blank.
    if (c == '(' && depth == 0 &&
        (out.size() >= 9 && out.compare(out.size() - 9, 9, "decltype ") == 0)) {
      decltypeDepth = 1;
      continue;
    }
    if (c == '<') {
      if (depth++ == 0) out += "<...>";
      continue;
    }
    if (c == '>' && depth > 0) {
      --depth;
      continue;
    }
    if (depth > 0) continue;
    if (c == '(') break;  // the parameters
    out += c;
  }
  // "operator<< <...>" reads as "operator<<<...>".
  for (size_t at; (at = out.find(" <...>")) != std::string::npos;) out.erase(at, 1);
  // A function template's name comes after its return type; the blank in
  // "operator new" is the name's own.
  size_t space = out.rfind(' ');
  // In "fixture::Pool::operator new" the last blank follows "operator", so the search moves on to
  // an earlier blank, finds none and keeps the whole name. A blank at index 8 means that
  // "operator" starts the text; it is handled apart because space - 9 would wrap around.
  while (space != std::string::npos && space >= 8 && out.compare(space - 8, 8, "operator") == 0) {
    space = space == 8 ? std::string::npos : out.rfind(' ', space - 9);
  }
  return space == std::string::npos ? out : out.substr(space + 1);
}

bool FromStandardLibrary(const ExportedSymbol& symbol) {
  if (!symbol.weak) return false;
  const std::string name = ShortName(symbol.name);
  // Prefixes are compared with the short name, from which the return type is gone, so a plugin's
  // function that merely returns a std:: type does not match.
  for (const char* prefix : {"std::", "__gnu_cxx::", "operator new", "operator delete"}) {
    if (name.compare(0, strlen(prefix), prefix) == 0) return true;
  }
  return false;
}

}  // namespace korvid
