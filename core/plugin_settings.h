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
 * directory, so a test points a plugin at its files by setting them before
 * the plugin's Load (the test host's SetSettingsFolder and SetStateFolder),
 * or by running in a folder of its own.
 *
 * A settings file is text, one "key = value" a line; blank lines and lines
 * whose first non-blank character is '#' are skipped; spaces and tabs around
 * the key and the value are dropped; a key may repeat (a list). The file's
 * meaning is the plugin's own: the core never reads it. KorvidSettingsNext
 * says the rest.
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
/* The most bytes a line of a settings file holds, without its line end. */
#define KORVID_SETTINGS_LINE_MAX 1024

#ifdef __cplusplus
#define KORVID_SETTINGS_NULL nullptr
#define KORVID_SETTINGS_CHAR(value) static_cast<char>(value)
#define KORVID_SETTINGS_SIZE(value) static_cast<size_t>(value)
#else
#define KORVID_SETTINGS_NULL NULL
#define KORVID_SETTINGS_CHAR(value) ((char)(value))
#define KORVID_SETTINGS_SIZE(value) ((size_t)(value))
#endif

/* Writes "FOLDER/NAME" into out, FOLDER the value of the environment
 * variable `variable` ("." when it is unset or empty; a '/' at its end is
 * not doubled) and NAME `name` followed by `suffix` (which may be empty).
 * 0 on success; -1, with out empty, when the path does not fit in `size`
 * bytes, or `name` is empty, ".", ".." or holds a '/' (a plugin's name is
 * one file name in the folder, never a path). */
static inline int KorvidFolderPath(char* out, size_t size, const char* variable, const char* name,
                                   const char* suffix) {
  const char* folder = getenv(variable);
  size_t folderLength, nameLength, suffixLength, separator;
  if (out == KORVID_SETTINGS_NULL || size == 0) return -1;
  out[0] = '\0';
  if (name == KORVID_SETTINGS_NULL || name[0] == '\0' || strcmp(name, ".") == 0 ||
      strcmp(name, "..") == 0 || strchr(name, '/') != KORVID_SETTINGS_NULL) {
    return -1;
  }
  if (folder == KORVID_SETTINGS_NULL || folder[0] == '\0') folder = ".";
  if (suffix == KORVID_SETTINGS_NULL) suffix = "";
  folderLength = strlen(folder);
  while (folderLength > 1 && folder[folderLength - 1] == '/') --folderLength;
  separator = folder[folderLength - 1] == '/' ? 0 : 1; /* the folder "/" has its own */
  nameLength = strlen(name);
  suffixLength = strlen(suffix);
  if (folderLength + separator + nameLength + suffixLength >= size) return -1;
  memcpy(out, folder, folderLength);
  if (separator) out[folderLength] = '/';
  memcpy(out + folderLength + separator, name, nameLength);
  memcpy(out + folderLength + separator + nameLength, suffix, suffixLength + 1);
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
 * file (or for a null file); -1 for a line that is no "key = value", has an
 * empty key or a key with a blank inside, holds a NUL byte, is longer than
 * KORVID_SETTINGS_LINE_MAX bytes, or whose key or value does not fit in its
 * buffer (the next call goes on with the next line).
 *
 * A line ends with a line feed (a carriage return before it is dropped) or
 * with the end of the file. The value is the rest of the line after the
 * first '=', blanks around it dropped, '#' and quotes included: there are no
 * comments after a value. A UTF-8 byte-order mark at the start of the file
 * is skipped. */
static inline int KorvidSettingsNext(FILE* file, int* line, char* key, size_t keySize, char* value,
                                     size_t valueSize) {
  char text[KORVID_SETTINGS_LINE_MAX + 1];
  if (file == KORVID_SETTINGS_NULL) return 0;
  for (;;) {
    size_t length = 0, keyLength, valueLength;
    int c = getc(file), bad = 0;
    char* start;
    char* equals;
    char* end;
    if (c == EOF) return 0;
    ++*line;
    for (; c != EOF && c != '\n'; c = getc(file)) {
      if (c == '\0' || length == KORVID_SETTINGS_LINE_MAX) {
        bad = 1;
      } else {
        text[length++] = KORVID_SETTINGS_CHAR(c);
      }
    }
    if (bad) return -1;
    if (length > 0 && text[length - 1] == '\r') --length;
    text[length] = '\0';
    start = text;
    if (*line == 1 && length >= 3 && memcmp(start, "\xEF\xBB\xBF", 3) == 0) start += 3;
    while (*start == ' ' || *start == '\t') ++start;
    if (*start == '\0' || *start == '#') continue;
    equals = strchr(start, '=');
    if (equals == KORVID_SETTINGS_NULL || equals == start) return -1;
    end = equals;
    while (end[-1] == ' ' || end[-1] == '\t') --end; /* stops at start: not a blank */
    keyLength = KORVID_SETTINGS_SIZE(end - start);
    if (strcspn(start, " \t") < keyLength) return -1; /* a key with a blank inside */
    start = equals + 1;
    while (*start == ' ' || *start == '\t') ++start;
    valueLength = strlen(start);
    while (valueLength > 0 && (start[valueLength - 1] == ' ' || start[valueLength - 1] == '\t')) {
      --valueLength;
    }
    if (key == KORVID_SETTINGS_NULL || value == KORVID_SETTINGS_NULL || keyLength >= keySize ||
        valueLength >= valueSize) {
      return -1;
    }
    memcpy(key, end - keyLength, keyLength);
    key[keyLength] = '\0';
    memcpy(value, start, valueLength);
    value[valueLength] = '\0';
    return 1;
  }
}

#undef KORVID_SETTINGS_NULL
#undef KORVID_SETTINGS_CHAR
#undef KORVID_SETTINGS_SIZE

#ifdef __cplusplus
}
#endif

#endif /* KORVID_CORE_PLUGIN_SETTINGS_H_ */
