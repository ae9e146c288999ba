/*
 * Turns a folder or a list of files into one Inspection. InspectFolder sorts directory entries
 * into ignored ones and plugin paths, while InspectFiles takes its list as given; both then pass
 * the paths to InspectSet. That inspects them one after another, because an identifier accepted
 * earlier makes a later plugin with the same one a refusal. The load order, and the close order
 * derived from it, hold indexes into the plugins vector, so that vector must not be reordered
 * afterwards.
 */
#include "sdk/inspect/inspection.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

namespace korvid {
namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Inspects `paths` in order as one set and works out the table's orders.
void InspectSet(const std::vector<std::string>& paths, InspectOptions options,
                Inspection* inspection) {
  std::map<uint32_t, std::string> loaded;
  // options is a copy, so the pointer to this local map never reaches the caller's options.
  options.loaded = &loaded;
  for (const std::string& path : paths) {
    inspection->plugins.push_back(InspectPlugin(path, options));
    // This reference holds only until the next push_back, which may move the vector's elements;
    // hence the orders store indexes.
    const InspectReport& report = inspection->plugins.back();
    const size_t index = inspection->plugins.size() - 1;
    if (report.status != kInspectAccepted) {
      if (inspection->status == kInspectAccepted) inspection->status = report.status;
      continue;
    }
    loaded.emplace(report.info.pluginId, report.name);
    auto& order = inspection->loadOrder;
    // Plugins 0, 1 and 2, with the front identifier on 1, give the load order 1, 0, 2.
    if (report.info.pluginId == KORVID_FRONT_ID) {
      order.insert(order.begin(), index);
    } else {
      order.push_back(index);
    }
  }
  inspection->closeOrder = inspection->loadOrder;
  const auto& plugins = inspection->plugins;
  // Sorting is by falling close key, and being stable it keeps load order among equals: keys 5, 9,
  // 5 in load order 0, 1, 2 close as 1, 0, 2.
  std::stable_sort(inspection->closeOrder.begin(), inspection->closeOrder.end(),
                   [&](size_t a, size_t b) {
                     return KorvidCloseKey(&plugins[a].info) > KorvidCloseKey(&plugins[b].info);
                   });
}

}  // namespace

Inspection InspectFolder(const std::string& folder, const InspectOptions& options) {
  Inspection inspection;
  inspection.folder = folder;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    inspection.folderError = strerror(errno);  // NOLINT(concurrency-mt-unsafe)
    inspection.status = kInspectNoFolder;
    return inspection;
  }
  struct stat status;
  if (fstat(dirfd(dir), &status) == 0 && (status.st_mode & S_IWOTH) != 0) {
    inspection.folderWarnings.push_back(
        {"folder-writable", "the folder is writable by others: anyone may add a plugin to it"});
  }
  std::vector<std::string> paths;
  // One DIR stream read by one thread: readdir is safe so.
  while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder;
    path += '/';
    path += name;
    bool directory = entry->d_type == DT_DIR;
    // A link, or a file system that gives no type, needs a stat to find out what the entry is. If
    // that fails, as for a dangling link, the entry is not taken for a directory, and a name
    // ending in ".so" is still inspected and refused with a reason.
    if (entry->d_type != DT_REG && entry->d_type != DT_DIR) {
      directory = stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }
    if (name[0] == '.') {
      inspection.ignored.push_back({name, "hidden (the name starts with a dot)"});
    } else if (directory) {
      inspection.ignored.push_back({name, "a directory"});
    } else if (!EndsWith(name, ".so")) {
      inspection.ignored.push_back({name, "the name does not end in \".so\""});
    } else {
      paths.push_back(path);
    }
  }
  closedir(dir);
  InspectSet(paths, options, &inspection);
  return inspection;
}

Inspection InspectFiles(const std::vector<std::string>& files, const InspectOptions& options) {
  Inspection inspection;
  InspectSet(files, options, &inspection);
  return inspection;
}

}  // namespace korvid
