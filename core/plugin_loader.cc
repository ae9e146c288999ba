// Loading, closing and unloading of plugins; all on the main thread.
#include "core/plugin_loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <wx/datetime.h>
#include <wx/dir.h>
#include <wx/dynlib.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "core/core.h"
#include "core/plugin_call_mark.h"
#include "core/plugin_code_map.h"
#include "pt/file_kind.h"

wxString PluginFolder(const wxFileName& executable) {
  return executable.GetPath(wxPATH_GET_VOLUME) + wxGetTranslation(wxT("/plugins"));
}

namespace {

// Closes a plugin's library, under a mark that names the file should one of
// its finalisers crash; from now on another library may be mapped over its
// code, which the crash report's code map must know.
void CloseLibrary(wxDynamicLibrary& library, const wxString& fileName) {
  const wxScopedCharBuffer nameBytes = fileName.utf8_str();
  void* const handle = library.GetLibHandle();
  {
    const PluginCallMark mark(nameBytes.data(), kLoaderCloses);
    library.Unload();
  }
  ForgetPluginCode(handle);
}

// Resolves one export straight from the loader: one look-up, no string
// conversion, and a missing optional export logs nothing.
KorvidEntryPoint Resolve(void* handle, const char* name) {
  return reinterpret_cast<KorvidEntryPoint>(dlsym(handle, name));
}

// The length of the well-formed UTF-8 sequence at text[i] (no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0.
size_t Utf8Length(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return length;
}

// Bytes from the file system (a file name, the loader's text about one) as
// the core shows them in its table, the status document and the log. Valid
// UTF-8 without control characters is shown as it is. Anything else is shown
// with each control character and each byte that is not part of valid UTF-8
// written as \xNN, and each backslash doubled, so the bytes can be told back.
wxString DisplayName(const std::string& raw) {
  bool plain = true;
  for (size_t i = 0; i < raw.size() && plain;) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) {
      const size_t length = Utf8Length(raw, i);
      plain = length > 0;
      i += length;
    } else {
      plain = c >= 0x20 && c != 0x7F;
      ++i;
    }
  }
  if (plain) return wxString::FromUTF8(raw.data(), raw.size());
  std::string shown;
  for (size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    const size_t length = c >= 0x80 ? Utf8Length(raw, i) : 1;
    if (length > 1) {
      shown.append(raw, i, length);
      i += length;
      continue;
    }
    if (c == '\\') {
      shown += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      static const char kHex[] = "0123456789ABCDEF";
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 0xF];
    } else {
      shown += static_cast<char>(c);
    }
    ++i;
  }
  return wxString::FromUTF8(shown.data(), shown.size());
}

// One entry of the plugin folder that the listing takes.
struct ListedFile {
  std::string raw;  // the name's bytes, as the file system has them
  wxString name;    // DisplayName(raw)
  unsigned char type = DT_UNKNOWN;
  bool examined = false;  // info holds stat() of the entry
  struct stat info;
};

// Lists a folder as wxDir does with wxDIR_FILES and a pattern: directory
// order, no hidden entries, nothing that is a directory (also through a
// symbolic link), names matched with wxMatchWild. Unlike wxDir it keeps each
// name's own bytes, which need not convert to a wxString and back unchanged,
// and it takes the entry's type from the file system where it gives one.
class FileLister {
 public:
  FileLister(const std::string& folder, const wxString& pattern)
      : dir_(opendir(folder.c_str())), prefix_(folder + "/"), pattern_(pattern) {}
  ~FileLister() {
    if (dir_ != nullptr) closedir(dir_);
  }
  FileLister(const FileLister&) = delete;
  FileLister& operator=(const FileLister&) = delete;

  bool IsOpened() const { return dir_ != nullptr; }

  // The next matching entry; false at the end.
  bool Next(ListedFile* file) {
    if (dir_ == nullptr) return false;
    // One DIR stream read by one thread: readdir is safe so.
    while (const dirent* entry = readdir(dir_)) {  // NOLINT(concurrency-mt-unsafe)
      if (entry->d_name[0] == '.') continue;       // hidden, and "." and ".."
      if (entry->d_type == DT_DIR) continue;
      file->raw = entry->d_name;
      file->type = entry->d_type;
      file->examined = false;
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        file->examined = stat((prefix_ + file->raw).c_str(), &file->info) == 0;
        if (file->examined && S_ISDIR(file->info.st_mode)) continue;
      }
      file->name = DisplayName(file->raw);
      if (!wxMatchWild(pattern_, file->name, false)) continue;
      return true;
    }
    return false;
  }

 private:
  DIR* const dir_;
  const std::string prefix_;  // the folder and a slash, in the file system's bytes
  const wxString pattern_;
};

// Whether a file may be loaded into a core that runs as root: the file, and
// the link that names it if the entry is one, belong to root, and the file
// is writable by no one else. Otherwise *why names the culprit and its mode.
bool TrustedByRoot(const std::string& path, const ListedFile& file, const wxString& shownPath,
                   wxString* why) {
  struct stat link;
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != 0) {
    *why = wxString::Format(wxT("the symbolic link %s belongs to uid %lu"), shownPath,
                            static_cast<unsigned long>(link.st_uid));
    return false;
  }
  const struct stat& info = file.info;
  if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = wxString::Format(wxT("%s has owner uid %lu and mode %04o"), shownPath,
                            static_cast<unsigned long>(info.st_uid),
                            static_cast<unsigned>(info.st_mode & 07777));
    return false;
  }
  return true;
}

int64_t Millis(const wxDateTime& from, const wxDateTime& to) {
  return (to - from).GetMilliseconds().GetValue();
}

// What became of a listed file that was not loaded, for the summary.
struct NotLoaded {
  wxString name;
  bool refused;  // the core turned it down; otherwise it was no plugin to load
  wxString reason;
};

// Informational lines of the loader: what was loaded and the summary. They
// go out where verbose output is wanted (the service's log, or --verbose).
template <typename... Args>
void LogLoading(const wxString& format, Args... args) {
  wxLogVerbose(format, args...);
}

}  // namespace

bool Core::LoadPlugins() {
  const wxString folder = PluginFolder(executableName);
  {
    // wxDir reports a folder it cannot open through the log, with the
    // system's reason; the listing itself is FileLister's.
    wxDir dir(folder);
    if (!dir.IsOpened()) return false;
  }
  const wxCharBuffer folderBytes = folder.fn_str();
  const std::string folderRaw(folderBytes.data(), folderBytes.length());
  FileLister files(folderRaw, wxGetTranslation(wxT("*.so")));
  if (!files.IsOpened()) return false;

  // As root, whoever may write a plugin file, or the folder, may run code as
  // root: such files are refused, and such a folder is worth a warning.
  const bool asRoot = geteuid() == 0;
  struct stat folderInfo;
  if (asRoot && stat(folderRaw.c_str(), &folderInfo) == 0 && (folderInfo.st_mode & S_IWOTH) != 0) {
    wxLogWarning(wxT("plugin folder %s is writable by others (mode %04o): anyone may add, rename ")
                     wxT("or remove the plugins of a core that runs as root"),
                 folder, static_cast<unsigned>(folderInfo.st_mode & 07777));
  }

  const wxString separator = wxGetTranslation(wxT("/"));
  const wxCharBuffer separatorBytes = separator.fn_str();
  std::unordered_map<uint32_t, wxString> loadedIds;  // identifier -> the file that holds it
  std::vector<NotLoaded> notLoaded;
  size_t loaded = 0;
  ListedFile file;
  while (files.Next(&file)) {
    const wxString& name = file.name;
    const std::string path = folderRaw + separatorBytes.data() + file.raw;
    const wxString shownPath = folder + separator + name;

    // Regular files only: opening a FIFO blocks until a writer comes, and a
    // device is no library. The entry's type spares the look where it can.
    // A name that cannot be looked at (a dangling link) goes to the loader,
    // which says why it cannot open it.
    if ((file.type != DT_REG || asRoot) && !file.examined) {
      file.examined = stat(path.c_str(), &file.info) == 0;
    }
    const bool unknown = !file.examined && (file.type == DT_LNK || file.type == DT_UNKNOWN);
    const mode_t kind = file.examined ? file.info.st_mode & S_IFMT : DTTOIF(file.type);
    if (!unknown && kind != S_IFREG) {
      notLoaded.push_back(
          {name, false, wxString(wxT("not a regular file but ")) + pt::FileKind(kind)});
      continue;
    }
    wxString why;
    if (asRoot && file.examined && !TrustedByRoot(path, file, shownPath, &why)) {
      wxLogError(wxT("plugin %s refused: the core runs as root, and %s; a plugin must belong ")
                     wxT("to root and be writable by no one else"),
                 name, why);
      notLoaded.push_back({name, true, why});
      continue;
    }

    auto row = std::make_unique<PluginEntry>();
    row->fileName = name;

    void* handle = nullptr;
    {
      // The library's initialisers run in here, before the code map knows it.
      const wxScopedCharBuffer nameBytes = name.utf8_str();
      const PluginCallMark mark(nameBytes.data(), kLoaderOpens);
      handle = dlopen(path.c_str(), RTLD_NOW);
    }
    // The loader's own text is the useful message for a file it refuses,
    // logged in the words wxBase uses for it.
    if (handle == nullptr) {
      // glibc keeps the loader's error per thread.
      const char* error = dlerror();  // NOLINT(concurrency-mt-unsafe)
      wxLogError(wxGetTranslation(wxT("Failed to load shared library '%s'")) + wxT(": %s"),
                 shownPath,
                 error != nullptr ? DisplayName(error)
                                  : wxGetTranslation(wxT("Unknown dynamic library error")));
      notLoaded.push_back({name, false, wxT("the dynamic loader refused it")});
      continue;
    }
    auto library = std::make_unique<wxDynamicLibrary>();
    library->Attach(handle);

    RecordPluginCode(handle, name);  // names the plugin in a crash report
    row->Load = Resolve(handle, "Load");
    row->Unload = Resolve(handle, "Unload");
    row->Open = Resolve(handle, "Open");
    row->Close = Resolve(handle, "Close");
    row->Read = Resolve(handle, "Read");
    row->Write = Resolve(handle, "Write");
    row->Seek = Resolve(handle, "Seek");
    row->IOCTL = Resolve(handle, "IOCTL");
    if (row->Load == nullptr) {
      CloseLibrary(*library, name);
      notLoaded.push_back({name, false, wxT("no Load entry point")});
      continue;
    }

    LoadParams params;
    memset(&params, 0, sizeof params);
    params.size = sizeof(LoadParams);
    params.version = KORVID_LOAD_PARAMS_VERSION;
    params.hostContext = this;
    params.callback = CoreCallback;
    PluginInfo info;
    memset(&info, 0, sizeof info);
    info.size = sizeof(PluginInfo);
    info.version = KORVID_RECORD_VERSION;

    const wxDateTime before = wxDateTime::UNow();
    const int result = CallMarked(row->Load, "Load", &params, &info);
    const wxDateTime after = wxDateTime::UNow();
    row->loadDuration = Millis(before, after);

    // Rejected plugins are unloaded without their Unload: they never started.
    const unsigned long id = info.pluginId;
    if (result != 0 || info.loadError != 0) {
      wxLogError(wxT("plugin %s load returned %d error %d"), name, result,
                 static_cast<int>(info.loadError));
      CloseLibrary(*library, name);
      notLoaded.push_back({name, true,
                           wxString::Format(wxT("Load returned %d error %d"), result,
                                            static_cast<int>(info.loadError))});
      continue;
    }
    // The core's identifier is the source of its own messages and the holder
    // of their payloads: a plugin under it would be taken for the core.
    if (info.pluginId == KORVID_CORE_ID) {
      wxLogWarning(wxT("plugin %s ID 0x%08lX is the core's own identifier; not loaded"), name, id);
      CloseLibrary(*library, name);
      notLoaded.push_back({name, true, wxString::Format(wxT("ID 0x%08lX is the core's own"), id)});
      continue;
    }
    const auto holder = loadedIds.emplace(info.pluginId, name);
    if (!holder.second) {
      wxLogWarning(wxT("plugin %s ID 0x%08lX already loaded"), name, id);
      CloseLibrary(*library, name);
      notLoaded.push_back({name, true,
                           wxString::Format(wxT("ID 0x%08lX is already loaded from %s"), id,
                                            holder.first->second)});
      continue;
    }
    if (info.pluginId == 0) {
      // Its posts carry source 0, which the core takes for immediate
      // broadcasts: they are never queued.
      wxLogWarning(wxT("plugin %s ID 0x00000000: every event it posts goes out as an immediate ")
                       wxT("broadcast"),
                   name);
    }
    row->info = info;
    row->library = std::move(library);
    LogLoading(wxT("plugin %s ID 0x%08lX loaded, Load took %lld ms"), name, id,
               static_cast<long long>(row->loadDuration));
    ++loaded;

    // The call runs on its own thread, concurrently with the rest of loading;
    // nothing waits for it.
    if (row->info.postLoadCall != 0 && row->IOCTL != nullptr) StartPostLoadIoctlCall(*row);

    // Readers on other threads (a plugin's own threads, the post-load call)
    // see either the table before or after this row, never a half-made one.
    plugins.Insert(std::move(row), info.pluginId == KORVID_FRONT_ID);
  }

  size_t refused = 0;
  for (const NotLoaded& entry : notLoaded) refused += entry.refused ? 1 : 0;
  LogLoading(wxT("plugins in %s: %zu loaded, %zu refused, %zu skipped"), folder, loaded, refused,
             notLoaded.size() - refused);
  for (const NotLoaded& entry : notLoaded) {
    LogLoading(wxT("plugin %s %s: %s"), entry.name, entry.refused ? wxT("refused") : wxT("skipped"),
               entry.reason);
  }
  return true;
}

void Core::ClosePlugins() {
  const PluginTable::Rows& current = plugins.Snapshot();
  if (!current.empty()) {
    std::vector<PluginEntry*> order(current.begin(), current.end());
    // Largest close key first, compared unsigned; not stable.
    std::sort(order.begin(), order.end(), [](const PluginEntry* a, const PluginEntry* b) {
      return KorvidCloseKey(&a->info) > KorvidCloseKey(&b->info);
    });
    plugins.Reorder(order);
  }

  for (PluginEntry* row : plugins.Snapshot()) {
    if (!row->library) continue;
    row->startupReadThread.store(nullptr);
    row->writeThread = nullptr;
    if (row->Close == nullptr) continue;
    CloseRequest request = {sizeof(CloseRequest), KORVID_RECORD_VERSION, 0};
    CloseReply reply = {sizeof(CloseReply), KORVID_RECORD_VERSION, 0};
    mainCall.Enter(row, "Close");  // for the stop's watchdog
    CallMarked(row->Close, "Close", &request, &reply);
    mainCall.Leave();
  }
}

void Core::UnloadPlugins() {
  for (PluginEntry* row : plugins.Snapshot()) {
    if (!row->library) continue;
    row->postLoadThread = nullptr;
    // A call thread is still inside this plugin (DrainCallThreads gave up on
    // it): neither its Unload nor unmapping its code is safe.
    if (std::find(leftLoaded.begin(), leftLoaded.end(), row) != leftLoaded.end()) continue;
    if (row->Unload != nullptr) {
      UnloadRequest request = {sizeof(UnloadRequest), KORVID_RECORD_VERSION};
      UnloadReply reply = {sizeof(UnloadReply), KORVID_RECORD_VERSION, 0};
      mainCall.Enter(row, "Unload");
      CallMarked(row->Unload, "Unload", &request, &reply);
      mainCall.Leave();
    }
    CloseLibrary(*row->library, row->fileName);
    row->library.reset();
  }
  plugins.Clear();
}
