// Loading, closing and unloading of plugins; all on the main thread.
//
// A core that runs as root loads only what root alone may change, and loads
// exactly the file it checked: the plugin folder is reached by a walk that
// checks every folder from "/" down (pt/trusted_path.h), each plugin file is
// opened by descriptor in it (a link's target by another such walk), its
// owner and mode are checked on the open descriptor, and the dynamic loader
// is given that descriptor as /proc/self/fd/N. Nobody can swap the file
// between the check and the load: every folder on the way is one that only
// root may write.
#include "core/plugin_loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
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
#include "monitor/display_name.h"
#include "core/plugin_call_mark.h"
#include "core/plugin_code_map.h"
#include "pt/file_kind.h"
#include "pt/trusted_path.h"
#include "pt/unique_fd.h"

wxString PluginFolder(const wxFileName& executable) {
  return executable.GetPath(wxPATH_GET_VOLUME) + wxGetTranslation(wxT("/plugins"));
}

namespace {

// The name under which the dynamic loader opens a file by its descriptor.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The dynamic loader knows a library that it opened as /proc/self/fd/N by
// that name (also when the file turned out to be one it had loaded under
// another name: the new name is added to that library's), and dlopen hands
// back a loaded library one of whose names matches before it opens
// anything. So while such a library is mapped, descriptor N stays open and
// no other file can be loaded under that name.

// Where a library's dynamic section lies, to tell afterwards whether it is
// still mapped; null when that cannot be found out.
const void* DynamicSection(void* handle) {
  link_map* map = nullptr;
  return dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr ? map->l_ld : nullptr;
}

// After the library whose dynamic section was at dynamic has been closed:
// gives descriptor *fd up unless the library is still mapped (something
// else holds it), and clears *fd. A library mapped at the same place since
// (by a plugin's thread) keeps a descriptor open for nothing, which is
// harmless; the other way round cannot happen.
void ReleaseLoadDescriptor(int* fd, const void* dynamic) {
  if (*fd < 0) return;
  Dl_info info;
  if (dynamic != nullptr && dladdr(dynamic, &info) == 0) close(*fd);
  *fd = -1;
}

// Closes a plugin's library, under a mark that names the file should one of
// its finalisers crash; from now on another library may be mapped over its
// code, which the crash report's code map must know.
void CloseLibrary(wxDynamicLibrary& library, int* fd, const wxString& fileName) {
  const wxScopedCharBuffer nameBytes = fileName.utf8_str();
  void* const handle = library.GetLibHandle();
  const void* dynamic = *fd >= 0 ? DynamicSection(handle) : nullptr;
  {
    const PluginCallMark mark(nameBytes.data(), kLoaderCloses);
    library.Unload();
  }
  ForgetPluginCode(handle);
  ReleaseLoadDescriptor(fd, dynamic);
}

// A refused plugin whose Load ran may have started threads that still run
// its code: its library stays mapped, and named in the code map, for the
// life of the process, and so does the descriptor it was loaded through.
void KeepRefusedLibrary(wxDynamicLibrary& library) { library.Detach(); }

// Resolves one export straight from the loader: one look-up, no string
// conversion, and a missing optional export logs nothing.
KorvidEntryPoint Resolve(void* handle, const char* name) {
  return reinterpret_cast<KorvidEntryPoint>(dlsym(handle, name));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Descriptors kept free below the soft limit while loading: the dynamic
// loader opens the file once more, and a plugin's Load may open some.
constexpr int kDescriptorHeadroom = 64;

// Raises the soft limit of open descriptors to the hard one. As root every
// loaded plugin keeps its descriptor (ReleaseLoadDescriptor), and a core with
// thousands of plugins needs more than the usual 1,024.
bool RaiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return false;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// openat, raising the soft limit of open descriptors (once more, after a
// failure for want of them) when the new one comes near it.
int OpenAt(int folder, const char* name, int flags) {
  int fd = openat(folder, name, flags);
  if (fd < 0 && errno == EMFILE && RaiseDescriptorLimit()) fd = openat(folder, name, flags);
  struct rlimit limit;
  if (fd >= 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      static_cast<rlim_t>(fd) + kDescriptorHeadroom >= limit.rlim_cur) {
    (void)RaiseDescriptorLimit();
  }
  return fd;
}

// One entry of the plugin folder that the listing takes.
struct ListedFile {
  std::string raw;  // the name's bytes, as the file system has them
  wxString name;    // DisplayName(raw)
  unsigned char type = DT_UNKNOWN;
  bool examined = false;    // info holds the entry's fstatat, through a link
  bool passedOver = false;  // not named *.so, but named like a disabled plugin
  struct stat info;
};

// Lists an open folder as wxDir does with wxDIR_FILES and a pattern:
// directory order, no hidden entries, nothing that is a directory (also
// through a symbolic link), names matched with wxMatchWild. Unlike wxDir it
// keeps each name's own bytes, which need not convert to a wxString and
// back unchanged, and it takes the entry's type from the file system where
// it gives one. A file whose name does not match but holds ".so." (the way
// operators disable a plugin: consumer.so.off) is listed too, marked as
// passed over.
class FileLister {
 public:
  // folder: a descriptor open for reading; it stays the caller's.
  FileLister(int folder, const wxString& pattern) : folder_(folder), pattern_(pattern) {
    const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) {
      dir_ = fdopendir(copy);  // takes the copy over
      if (dir_ == nullptr) close(copy);
    }
  }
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
        file->examined = fstatat(folder_, entry->d_name, &file->info, 0) == 0;
        if (file->examined && S_ISDIR(file->info.st_mode)) continue;
      }
      file->name = DisplayName(file->raw);
      file->passedOver = !wxMatchWild(pattern_, file->name, false);
      if (file->passedOver && file->raw.find(".so.") == std::string::npos) continue;
      return true;
    }
    return false;
  }

 private:
  const int folder_;
  DIR* dir_ = nullptr;
  const wxString pattern_;
};

// What the root rule makes of one listed file.
enum class RootCheck {
  kTrusted,     // *checked holds the file, open with O_PATH
  kRefused,     // *why says what others may change
  kNotRegular,  // *kind is what the entry (or its link's target) is
  kMissing,     // a link to nothing, or an entry gone since the listing
};

// The root rule for one entry of the plugin folder (open as folder, at the
// path folderPath as walked): the file, or a link's target reached by a
// checked walk, must be a regular file that belongs to root and that nobody
// else may write, in folders that nobody else may write. A link's target
// and its owner are checked by the walk, from the plugin folder's own path.
RootCheck CheckAsRoot(int folder, const std::string& folderPath, const std::string& raw,
                      pt::unique_fd* checked, std::string* shownPath, std::string* why,
                      mode_t* kind) {
  const pt::PathTrust root;  // root alone
  *shownPath = folderPath + "/" + raw;
  struct stat entry;
  if (fstatat(folder, raw.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return RootCheck::kMissing;
  pt::WalkedPath walked;
  int holder = folder;
  std::string name = raw;
  if (S_ISLNK(entry.st_mode)) {
    if (!pt::WalkTrusted(*shownPath, root, &walked, why)) return RootCheck::kRefused;
    if (!walked.exists) return RootCheck::kMissing;
    if (!pt::FolderTrusted(walked.folderInfo, walked.folderPath, root, &walked.info, walked.name,
                           why)) {
      return RootCheck::kRefused;
    }
    entry = walked.info;
    holder = walked.folder.get();
    name = walked.name;
    *shownPath = walked.Path();
  }
  if (!S_ISREG(entry.st_mode)) {
    *kind = entry.st_mode & S_IFMT;
    return RootCheck::kNotRegular;
  }
  checked->reset(OpenAt(holder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  if (!checked->ok() || fstat(checked->get(), &info) != 0 || !SameFile(info, entry)) {
    *why = *shownPath + " changed while it was examined";
    return RootCheck::kRefused;
  }
  if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    *why = *shownPath + " has owner uid " + std::to_string(info.st_uid) + " and mode " + mode;
    return RootCheck::kRefused;
  }
  return RootCheck::kTrusted;
}

// The plugin folder of a core that runs as root: reached by a checked walk,
// opened for listing, belonging to root and writable by no one else (anyone
// who may write it may add a plugin). False with *why. *realPath is the
// folder's path with links resolved, from which the links in it are walked.
bool OpenFolderAsRoot(const std::string& folder, pt::unique_fd* opened, std::string* realPath,
                      std::string* why) {
  const pt::PathTrust root;
  std::string absolute;
  pt::WalkedPath walked;
  if (!pt::AbsolutePath(folder, &absolute, why) || !pt::WalkTrusted(absolute, root, &walked, why)) {
    return false;
  }
  if (!walked.exists) {
    *why = walked.Path() + " is gone";
    return false;
  }
  if (!pt::FolderTrusted(walked.folderInfo, walked.folderPath, root, &walked.info, walked.name,
                         why)) {
    return false;
  }
  opened->reset(openat(walked.folder.get(), walked.name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  if (!opened->ok() || fstat(opened->get(), &info) != 0 || !SameFile(info, walked.info)) {
    *why = walked.Path() + " changed while it was examined";
    return false;
  }
  if (!pt::FolderWritableOnlyByTrusted(info, walked.Path(), root, why)) return false;
  // The dynamic loader is handed /proc/self/fd/N: without /proc no checked
  // file could be loaded, and a path would be the unchecked file again.
  struct stat seen;
  if (stat(DescriptorPath(opened->get()).c_str(), &seen) != 0 || !SameFile(seen, info)) {
    *why = "/proc/self/fd is not there, through which the core loads the file it checked";
    return false;
  }
  *realPath = walked.Path();
  return true;
}

// Every occurrence of from in text replaced with to.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

int64_t Millis(const wxDateTime& from, const wxDateTime& to) {
  return (to - from).GetMilliseconds().GetValue();
}

// What became of a listed file that was not loaded, for the summary.
struct NotLoaded {
  enum Kind { kRefused, kSkipped, kPassedOver };
  wxString name;
  Kind kind;  // refused: the core turned it down; skipped: no plugin to load
  wxString reason;
};

const wxChar* KindWord(NotLoaded::Kind kind) {
  switch (kind) {
    case NotLoaded::kRefused:
      return wxT("refused");
    case NotLoaded::kSkipped:
      return wxT("skipped");
    case NotLoaded::kPassedOver:
      return wxT("passed over");
  }
  return wxT("");
}

// Informational lines of the loader: what was loaded and the summary. They
// go out where verbose output is wanted (the service's log, or --verbose).
template <typename... Args>
void LogLoading(const wxString& format, Args... args) {
  wxLogVerbose(format, args...);
}

// Why the folder cannot be listed, in the system's words.
wxString ListingError(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return wxSysErrorMsgStr(errno);
  closedir(dir);
  return wxT("it could not be read");
}

}  // namespace

bool Core::LoadPlugins() {
  const wxString folder = PluginFolder(executableName);
  const wxCharBuffer folderBytes = folder.fn_str();
  const std::string folderRaw(folderBytes.data(), folderBytes.length());
  // A core without its plugin folder does nothing useful; the operator has
  // to learn which folder it looked for.
  const auto cannotList = [&] {
    wxLogError(wxT("plugin folder %s cannot be listed: %s"), folder, ListingError(folderRaw));
    return false;
  };
  {
    // wxDir reports a folder it cannot open through the log, with the
    // system's reason; the listing itself is FileLister's.
    wxDir dir(folder);
    if (!dir.IsOpened()) return cannotList();
  }

  // As root, whoever may write a plugin file or a folder on the way to it
  // may run code as root: such a folder is refused with every plugin in it,
  // such a file on its own.
  const bool asRoot = geteuid() == 0;
  pt::unique_fd folderFd;
  std::string folderReal = folderRaw;
  if (asRoot) {
    std::string why;
    if (!OpenFolderAsRoot(folderRaw, &folderFd, &folderReal, &why)) {
      wxLogError(wxT("plugin folder %s refused: the core runs as root, and %s; the plugin folder ")
                     wxT("and every folder above it must belong to root and be writable by no ")
                         wxT("one else"),
                 folder, DisplayName(why));
      return false;
    }
  } else {
    folderFd.reset(open(folderRaw.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!folderFd.ok()) return cannotList();
  FileLister files(folderFd.get(), wxGetTranslation(wxT("*.so")));
  if (!files.IsOpened()) return cannotList();

  const wxString separator = wxGetTranslation(wxT("/"));
  const wxCharBuffer separatorBytes = separator.fn_str();
  std::unordered_map<uint32_t, wxString> loadedIds;  // identifier -> the file that holds it
  std::vector<NotLoaded> notLoaded;
  size_t loaded = 0;
  ListedFile file;
  while (files.Next(&file)) {
    const wxString& name = file.name;
    if (file.passedOver) {
      notLoaded.push_back({name, NotLoaded::kPassedOver, wxT("not named *.so")});
      continue;
    }
    const std::string path = folderRaw + separatorBytes.data() + file.raw;
    const wxString shownPath = folder + separator + name;

    pt::unique_fd checked;  // as root: the file that was checked
    if (asRoot) {
      std::string checkedPath, why;
      mode_t kind = 0;
      switch (
          CheckAsRoot(folderFd.get(), folderReal, file.raw, &checked, &checkedPath, &why, &kind)) {
        case RootCheck::kTrusted:
          break;
        case RootCheck::kRefused:
          wxLogError(wxT("plugin %s refused: the core runs as root, and %s; a plugin, and every ")
                         wxT("folder on the way to it, must belong to root and be writable by no ")
                             wxT("one else"),
                     name, DisplayName(why));
          notLoaded.push_back({name, NotLoaded::kRefused, DisplayName(why)});
          continue;
        case RootCheck::kNotRegular:
          notLoaded.push_back({name, NotLoaded::kSkipped,
                               wxString(wxT("not a regular file but ")) + pt::FileKind(kind)});
          continue;
        case RootCheck::kMissing:
          // In the loader's words, as for a core that loads by path.
          wxLogError(wxGetTranslation(wxT("Failed to load shared library '%s'")) + wxT(": %s"),
                     shownPath,
                     DisplayName(path + ": cannot open shared object file: No such file or "
                                        "directory"));
          notLoaded.push_back({name, NotLoaded::kSkipped, wxT("the dynamic loader refused it")});
          continue;
      }
    } else {
      // Regular files only: opening a FIFO blocks until a writer comes, and
      // a device is no library. The entry's type spares the look where it
      // can. A name that cannot be looked at (a dangling link) goes to the
      // loader, which says why it cannot open it.
      if (file.type != DT_REG && !file.examined) {
        file.examined = fstatat(folderFd.get(), file.raw.c_str(), &file.info, 0) == 0;
      }
      const bool unknown = !file.examined && (file.type == DT_LNK || file.type == DT_UNKNOWN);
      const mode_t kind = file.examined ? file.info.st_mode & S_IFMT : DTTOIF(file.type);
      if (!unknown && kind != S_IFREG) {
        notLoaded.push_back({name, NotLoaded::kSkipped,
                             wxString(wxT("not a regular file but ")) + pt::FileKind(kind)});
        continue;
      }
    }

    auto row = std::make_unique<PluginEntry>();
    row->fileName = name;

    // As root the loader opens the file that was checked, by its descriptor.
    const std::string loadPath = checked.ok() ? DescriptorPath(checked.get()) : path;
    void* handle = nullptr;
    {
      // The library's initialisers run in here, before the code map knows it.
      const wxScopedCharBuffer nameBytes = name.utf8_str();
      const PluginCallMark mark(nameBytes.data(), kLoaderOpens);
      handle = dlopen(loadPath.c_str(), RTLD_NOW);
    }
    // The loader's own text is the useful message for a file it refuses,
    // logged in the words wxBase uses for it, about the file's path.
    if (handle == nullptr) {
      // glibc keeps the loader's error per thread.
      const char* error = dlerror();  // NOLINT(concurrency-mt-unsafe)
      wxLogError(wxGetTranslation(wxT("Failed to load shared library '%s'")) + wxT(": %s"),
                 shownPath,
                 error != nullptr ? DisplayName(Replaced(error, loadPath, path))
                                  : wxGetTranslation(wxT("Unknown dynamic library error")));
      notLoaded.push_back({name, NotLoaded::kSkipped, wxT("the dynamic loader refused it")});
      continue;
    }
    int libraryFd = checked.release();  // -1 unless loaded by descriptor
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
      CloseLibrary(*library, &libraryFd, name);
      notLoaded.push_back({name, NotLoaded::kSkipped, wxT("no Load entry point")});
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

    // Rejected plugins get no Unload: they never started. Their Load ran,
    // though, and may have left threads in their code, so their libraries
    // stay mapped (KeepRefusedLibrary).
    const unsigned long id = info.pluginId;
    if (result != 0 || info.loadError != 0) {
      wxLogError(wxT("plugin %s load returned %d error %d"), name, result,
                 static_cast<int>(info.loadError));
      KeepRefusedLibrary(*library);
      notLoaded.push_back({name, NotLoaded::kRefused,
                           wxString::Format(wxT("Load returned %d error %d"), result,
                                            static_cast<int>(info.loadError))});
      continue;
    }
    // The core's identifier is the source of its own messages and the holder
    // of their payloads: a plugin under it would be taken for the core.
    if (info.pluginId == KORVID_CORE_ID) {
      wxLogWarning(wxT("plugin %s ID 0x%08lX is the core's own identifier; not loaded"), name, id);
      KeepRefusedLibrary(*library);
      notLoaded.push_back(
          {name, NotLoaded::kRefused, wxString::Format(wxT("ID 0x%08lX is the core's own"), id)});
      continue;
    }
    const auto holder = loadedIds.emplace(info.pluginId, name);
    if (!holder.second) {
      wxLogWarning(wxT("plugin %s ID 0x%08lX already loaded"), name, id);
      KeepRefusedLibrary(*library);
      notLoaded.push_back({name, NotLoaded::kRefused,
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
    row->libraryFd = libraryFd;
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

  size_t refused = 0, passedOver = 0;
  for (const NotLoaded& entry : notLoaded) {
    refused += entry.kind == NotLoaded::kRefused ? 1 : 0;
    passedOver += entry.kind == NotLoaded::kPassedOver ? 1 : 0;
  }
  LogLoading(wxT("plugins in %s: %zu loaded, %zu refused, %zu skipped"), folder, loaded, refused,
             notLoaded.size() - refused - passedOver);
  for (const NotLoaded& entry : notLoaded) {
    LogLoading(wxT("plugin %s %s: %s"), entry.name, KindWord(entry.kind), entry.reason);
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
    CloseLibrary(*row->library, &row->libraryFd, row->fileName);
    row->library.reset();
  }
  plugins.Clear();
}
