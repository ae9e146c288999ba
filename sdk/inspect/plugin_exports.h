// The symbols a plugin file exports besides its entry points, read from its
// dynamic symbol table (.dynsym) without loading it. With default visibility,
// every function of a plugin is exported, and a C++ plugin also exports the
// standard library's templates it instantiated (as weak symbols): the dynamic
// loader may bind another library's references to them, or theirs to the
// plugin's, so what a plugin exports should be its entry points alone.
#ifndef KORVID_SDK_INSPECT_PLUGIN_EXPORTS_H_
#define KORVID_SDK_INSPECT_PLUGIN_EXPORTS_H_

#include <string>
#include <vector>

namespace korvid {

struct ExportedSymbol {
  std::string name;   // as the symbol table has it (mangled, for C++)
  bool weak = false;  // weak or unique: a copy of which any other may be taken

  bool operator==(const ExportedSymbol& other) const {
    return name == other.name && weak == other.weak;
  }
};

// The functions and objects defined and exported by the ELF file at `path`,
// 32- or 64-bit, in table order, other than the eight entry points and the
// symbols the linker adds to every file (an absolute symbol such as _edata,
// _init and _fini). Empty when the file has no dynamic symbol table or
// cannot be read as ELF (the loader says what is wrong).
std::vector<ExportedSymbol> ExtraExports(const std::string& path);

// A weak copy of a C++ standard library function or object (a template
// instantiated out of line, an inline operator new, an inline variable): every C++ plugin has some,
// since the library declares its namespaces visible, and -fvisibility=hidden and
// -fvisibility-inlines-hidden leave them exported. A version script hides them.
bool FromStandardLibrary(const ExportedSymbol& symbol);

// A name as C++ spells it ("std::vector<int>::push_back(int const&)"), or
// the name itself when it is no mangled C++ name.
std::string Demangled(const std::string& name);

// The same, short enough for one line: template arguments as "<...>", no
// parameters and no return type ("std::vector<...>::push_back").
std::string ShortName(const std::string& name);

}  // namespace korvid

#endif  // KORVID_SDK_INSPECT_PLUGIN_EXPORTS_H_
