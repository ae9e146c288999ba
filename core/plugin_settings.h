/*
 * Settings and files of Korvid plugins: where a plugin finds its own settings
 * file and where it may keep what it writes, with a reader for the settings
 * file's lines.
 *
 * A plugin NAME keeps its settings in "NAME.conf" in the core's settings
 * folder: the folder of the core's own setting, core.xml, as the operator
 * edits it (the packages' /etc/korvid; for a core run from a build folder,
 * the folder of its executable). What a plugin writes (recordings, caches,
 * its own state) goes under the core's state folder (the packages'
 * /var/lib/korvid, the service user's home and the one folder the service's
 * sandbox lets it write besides the settings folder).
 *
 * The core tells its plugins both folders through two environment
 * variables, set before it loads the first plugin and never changed after:
 *
 *   KORVID_SETTINGS_DIR  the settings folder
 *   KORVID_STATE_DIR     the state folder
 *
 * Outside a core (the test host, a unit test) both default to the working
 * directory, so a test points a plugin at its files by setting them (or by
 * running in a folder of its own) before the plugin's Load.
 *
 * A settings file is text, one "key = value" a line; blank lines and lines
 * whose first non-blank character is '#' are skipped; spaces and tabs around
 * the key and the value are dropped; a key may repeat (a list). The file's
 * meaning is the plugin's own: the core never reads it.
 *
 *   char path[512];
 *   FILE* file;
 *   if (KorvidSettingsPath(path, sizeof path, "recorder") == 0 &&
 *       (file = fopen(path, "r")) != NULL) {
 *     char key[64], value[448];
 *     int line = 0, got;
 *     while ((got = KorvidSettingsNext(file, &line, key, sizeof key,
 *                                      value, sizeof value)) != 0) {
 *       if (got < 0) { report line; continue; }
 *       use key and value;
 *     }
 *     fclose(file);
 *   }
 *
 * Static inline: nothing is exported and no record changes. Plain C (C99 to
 * C17) or C++11 to C++20. Any thread may call these; they keep no state.
 */
#ifndef KORVID_CORE_PLUGIN_SETTINGS_H_
#define KORVID_CORE_PLUGIN_SETTINGS_H_

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORVID_SETTINGS_DIR_ENV "KORVID_SETTINGS_DIR"
#define KORVID_STATE_DIR_ENV "KORVID_STATE_DIR"
/* The suffix of a plugin's settings file. */
#define KORVID_SETTINGS_SUFFIX ".conf"

#ifdef __cplusplus
#define KORVID_SETTINGS_NULL nullptr
#else
#define KORVID_SETTINGS_NULL NULL
#endif

/* Writes "FOLDER/NAME" into out, FOLDER the value of the environment
 * variable `variable` ("." when it is unset or empty) and NAME `name`
 * followed by `suffix` (which may be empty). 0 on success; -1, with out
 * empty, when the path does not fit in `size` bytes or `name` is empty or
 * holds a '/' (a plugin's name is one file name, never a path). */
static inline int KorvidFolderPath(char* out, size_t size, const char* variable, const char* name,
                                   const char* suffix) {
  const char* folder = getenv(variable);
  size_t folderLength, nameLength, suffixLength;
  if (out == KORVID_SETTINGS_NULL || size == 0) return -1;
  out[0] = '\0';
  if (name == KORVID_SETTINGS_NULL || name[0] == '\0' ||
      strchr(name, '/') != KORVID_SETTINGS_NULL) {
    return -1;
  }
  if (folder == KORVID_SETTINGS_NULL || folder[0] == '\0') folder = ".";
  if (suffix == KORVID_SETTINGS_NULL) suffix = "";
  folderLength = strlen(folder);
  nameLength = strlen(name);
  suffixLength = strlen(suffix);
  if (folderLength + 1 + nameLength + suffixLength + 1 > size) return -1;
  memcpy(out, folder, folderLength);
  out[folderLength] = '/';
  memcpy(out + folderLength + 1, name, nameLength);
  memcpy(out + folderLength + 1 + nameLength, suffix, suffixLength + 1);
  return 0;
}

/* The settings file of the plugin `name`: "SETTINGS_FOLDER/NAME.conf". */
static inline int KorvidSettingsPath(char* out, size_t size, const char* name) {
  return KorvidFolderPath(out, size, KORVID_SETTINGS_DIR_ENV, name, KORVID_SETTINGS_SUFFIX);
}

/* A file or folder `name` in the state folder: "STATE_FOLDER/NAME". The
 * folder exists in a packaged core; a plugin creates what it puts in it. */
static inline int KorvidStatePath(char* out, size_t size, const char* name) {
  return KorvidFolderPath(out, size, KORVID_STATE_DIR_ENV, name, "");
}

/* Reads the next "key = value" line of a settings file. *line counts the
 * lines read so far (start it at 0), so after a call it names the line the
 * result is about. Returns 1 with key and value filled; 0 at the end of the
 * file; -1 for a line that is no "key = value", has an empty key, or does
 * not fit in its buffer or in key and value (the rest of such a line is
 * skipped, and the next call goes on with the next line). */
static inline int KorvidSettingsNext(FILE* file, int* line, char* key, size_t keySize, char* value,
                                     size_t valueSize) {
  char text[1024];
  for (;;) {
    char* start;
    char* end;
    char* equals;
    size_t keyLength, valueLength;
    size_t length;
    if (fgets(text, sizeof text, file) == KORVID_SETTINGS_NULL) return 0;
    ++*line;
    length = strlen(text);
    if (length == sizeof text - 1 && text[length - 1] != '\n') {
      int c;
      do c = fgetc(file);
      while (c != '\n' && c != EOF);
      return -1;
    }
    start = text;
    while (*start == ' ' || *start == '\t') ++start;
    if (*start == '\0' || *start == '\n' || *start == '\r' || *start == '#') continue;
    equals = strchr(start, '=');
    if (equals == KORVID_SETTINGS_NULL || equals == start) return -1;
    end = equals;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    keyLength = strcspn(start, " \t=");
    if (start + keyLength != end) return -1; /* a key with a blank inside */
    start = equals + 1;
    while (*start == ' ' || *start == '\t') ++start;
    valueLength = strcspn(start, "\r\n");
    while (valueLength > 0 && (start[valueLength - 1] == ' ' || start[valueLength - 1] == '\t')) {
      --valueLength;
    }
    if (keyLength + 1 > keySize || valueLength + 1 > valueSize) return -1;
    memcpy(key, end - keyLength, keyLength);
    key[keyLength] = '\0';
    memcpy(value, start, valueLength);
    value[valueLength] = '\0';
    return 1;
  }
}

#undef KORVID_SETTINGS_NULL

#ifdef __cplusplus
}
#endif

#endif /* KORVID_CORE_PLUGIN_SETTINGS_H_ */
