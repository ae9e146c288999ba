// Loading, closing and unloading of plugins; all on the main thread.
#include "core/plugin_loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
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

wxString PluginFolder(const wxFileName& executable) {
  return executable.GetPath(wxPATH_GET_VOLUME) + wxGetTranslation(wxT("/plugins"));
}

namespace {

// Resolves one export straight from the loader: one look-up, no string
// conversion, and a missing optional export logs nothing.
KorvidEntryPoint Resolve(void* handle, const char* name) {
  return reinterpret_cast<KorvidEntryPoint>(dlsym(handle, name));
}

// Opens the file as wxDynamicLibrary::Load(path, wxDL_VERBATIM) does (binding
// every symbol now, locally), but with one conversion of the path. When the
// loader refuses the file, wxBase loads it again so that it reports the
// loader's own text for it, as it always has; that is also the result.
bool OpenLibrary(const wxString& path, wxDynamicLibrary& library) {
  if (void* handle = dlopen(path.fn_str(), RTLD_NOW)) {
    library.Attach(handle);
    return true;
  }
  return library.Load(path, wxDL_VERBATIM);
}

// Lists a folder as wxDir does with wxDIR_FILES and a pattern: directory
// order, no hidden entries, nothing that is a directory (also through a
// symbolic link), names in the file name encoding matched with wxMatchWild.
// wxDir builds a wxFileName and stats every entry to tell directories apart;
// this takes the entry's own type where the file system gives one.
class FileLister {
 public:
  FileLister(const wxString& folder, const wxString& pattern)
      : dir_(opendir(folder.fn_str())), pattern_(pattern) {
    const wxCharBuffer base = folder.fn_str();
    prefix_.assign(base.data(), base.length());
    prefix_ += '/';
  }
  ~FileLister() {
    if (dir_ != nullptr) closedir(dir_);
  }
  FileLister(const FileLister&) = delete;
  FileLister& operator=(const FileLister&) = delete;

  bool IsOpened() const { return dir_ != nullptr; }

  // The next matching file name; false at the end.
  bool Next(wxString* name) {
    if (dir_ == nullptr) return false;
    // One DIR stream read by one thread: readdir is safe so.
    while (const dirent* entry = readdir(dir_)) {  // NOLINT(concurrency-mt-unsafe)
      const char* raw = entry->d_name;
      if (raw[0] == '.') continue;  // hidden, and "." and ".."
      if (IsDirectory(*entry)) continue;
      const wxString converted(raw, *wxConvFileName);
      if (converted.empty() || !wxMatchWild(pattern_, converted, false)) continue;
      *name = converted;
      return true;
    }
    return false;
  }

 private:
  bool IsDirectory(const dirent& entry) const {
    if (entry.d_type == DT_REG) return false;
    if (entry.d_type == DT_DIR) return true;
    struct stat status;
    return stat((prefix_ + entry.d_name).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  }

  DIR* const dir_;
  const wxString pattern_;
  std::string prefix_;  // the folder and a slash, in the file name encoding
};

int64_t Millis(const wxDateTime& from, const wxDateTime& to) {
  return (to - from).GetMilliseconds().GetValue();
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
  FileLister files(folder, wxGetTranslation(wxT("*.so")));
  if (!files.IsOpened()) return false;

  const wxString separator = wxGetTranslation(wxT("/"));
  std::set<uint32_t> loadedIds;
  wxString name;
  while (files.Next(&name)) {
    auto row = std::make_unique<PluginEntry>();
    row->fileName = name;

    // A file the loader refuses is skipped; wxBase reports the loader's own
    // text for it, which is the useful message, so the core adds none.
    auto library = std::make_unique<wxDynamicLibrary>();
    if (!OpenLibrary(folder + separator + name, *library)) continue;

    void* const handle = library->GetLibHandle();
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
      library->Unload();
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

    if (result != 0 || info.loadError != 0) {
      wxLogError(wxT("plugin %s load returned %d error %d"), name, result,
                 static_cast<int>(info.loadError));
      library->Unload();
      continue;
    }
    if (!loadedIds.insert(info.pluginId).second) {
      wxLogWarning(wxT("plugin %s ID 0x%08lX already loaded"), name,
                   static_cast<unsigned long>(info.pluginId));
      library->Unload();
      continue;
    }
    row->info = info;
    row->library = std::move(library);

    // The call runs on its own thread, concurrently with the rest of loading;
    // nothing waits for it.
    if (row->info.postLoadCall != 0 && row->IOCTL != nullptr) StartPostLoadIoctlCall(*row);

    // Readers on other threads (a plugin's own threads, the post-load call)
    // see either the table before or after this row, never a half-made one.
    plugins.Insert(std::move(row), info.pluginId == KORVID_FRONT_ID);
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
    row->library->Unload();
    row->library.reset();
  }
  plugins.Clear();
}
