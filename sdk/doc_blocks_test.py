#!/usr/bin/env python3
"""Compiles every C and C++ code block of the given Markdown files.

Every fenced block must name its language. How a block is compiled follows
from its info string:

  c              a whole plugin: built as a shared object with hidden
                 visibility, every symbol resolved (-Wl,-z,defs)
  cpp            a whole C++ file (a test of the test host): compiled and
                 linked with the test host and GoogleTest
  c fragment     statements: the body of a function in a C plugin that has
                 `post`, `info` (PluginInfo*), `request` (WriteRequest*),
                 `reply` (WriteReply*), `kept_payload`, `frame`, `count` and
                 the codes MY_ID, MY_HANDLE, MY_CODE, MY_TEXT_CODE and
                 MY_REQUEST, with every plugin header and the C library's
                 usual headers included
  cpp fragment   statements: the body of a GoogleTest test, with the test
                 host, the plugin headers and a std::string `folder`
  sh, cmake, text, xml, ini
                 not compiled

Warnings are errors: -Wall -Wextra -Werror (fragments may leave the names of
their wrapper unused). A failure names the Markdown file and line.

usage: doc_blocks_test.py --include DIR... --testhost LIB [--flags FLAGS] FILE.md...
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

NOT_COMPILED = {"sh", "cmake", "text", "xml", "ini"}

C_WRAPPER = """\
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "example_codes.h"
#include "plugin_interface.h"
#include "plugin_log.h"
#include "plugin_settings.h"

#define MY_ID 0x7001u
#define MY_HANDLE 0x7001u
#define MY_CODE 0x02000005u
#define MY_TEXT_CODE 0x02000006u
#define MY_REQUEST 0x02000007u

static KorvidCallback post;

int Fragment(PluginInfo* info, WriteRequest* request, WriteReply* reply, void* kept_payload);
int Fragment(PluginInfo* info, WriteRequest* request, WriteReply* reply, void* kept_payload) {
  uint32_t frame = 1, count = 1;
  {
#line LINE "FILE"
BODY
  }
  return 0;
}
"""

CPP_WRAPPER = """\
#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "example_codes.h"
#include "korvid_testhost.h"
#include "plugin_settings.h"

TEST(DocumentationFragment, Compiles) {
  const std::string folder = "/tmp";
  {
#line LINE "FILE"
BODY
  }
}
"""

FENCE = re.compile(r"^( {0,3})```(.*)$")


def blocks(path):
    """Yields (line of the first code line, info words, code) for each block."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, info = len(m.group(1)), m.group(2).split()
        start = i + 1
        i += 1
        while i < len(lines) and not FENCE.match(lines[i]):
            i += 1
        if i == len(lines):
            raise SystemExit(f"{path}:{start}: a code block without its closing fence")
        code = "\n".join(line[indent:] if line[:indent].isspace() else line
                         for line in lines[start:i])
        yield start + 1, info, code
        i += 1


def compile_block(args, work, path, line, info, code):
    """Compiles one block; returns None or the compiler's complaint."""
    language, kind = info[0], info[1] if len(info) > 1 else ""
    flags = shlex.split(args.flags)
    includes = [f"-I{d}" for d in args.include]
    name = os.path.join(work, f"block{line}")
    where = os.path.abspath(path)
    if kind == "fragment":
        wrapper = C_WRAPPER if language == "c" else CPP_WRAPPER
        source = wrapper.replace("LINE", str(line)).replace("FILE", where).replace("BODY", code)
    elif kind == "":
        source = f'#line {line} "{where}"\n{code}\n'
    else:
        return f"unknown kind of block: {' '.join(info)}"
    unused = ["-Wno-unused-variable", "-Wno-unused-parameter",
              "-Wno-unused-but-set-variable"] if kind == "fragment" else []
    if language == "c":
        with open(name + ".c", "w") as f:
            f.write(source)
        command = ([args.cc] + flags + ["-Wall", "-Wextra", "-Werror"] + unused + includes +
                   ["-shared", "-fPIC", "-fvisibility=hidden", "-Wl,-z,defs", "-pthread",
                    name + ".c", "-o", name + ".so"])
    else:
        with open(name + ".cc", "w") as f:
            f.write(source)
        command = ([args.cxx] + flags + ["-std=c++17", "-Wall", "-Wextra", "-Werror"] + unused +
                   includes + [name + ".cc", args.testhost, "-lgtest_main", "-lgtest",
                               "-pthread", "-ldl", "-o", name])
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        return run.stdout
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--include", action="append", default=[])
    parser.add_argument("--testhost", required=True)
    parser.add_argument("--flags", default="")
    parser.add_argument("--cc", default="cc")
    parser.add_argument("--cxx", default="c++")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    failed = 0
    with tempfile.TemporaryDirectory(prefix="korvid-doc-blocks.") as work:
        for path in args.files:
            compiled = 0
            for line, info, code in blocks(path):
                if not info:
                    print(f"FAIL: {path}:{line}: a code block without a language")
                    failed += 1
                    continue
                if info[0] in NOT_COMPILED:
                    continue
                if info[0] not in ("c", "cpp"):
                    print(f"FAIL: {path}:{line}: a code block in an unknown language: {info[0]}")
                    failed += 1
                    continue
                problem = compile_block(args, work, path, line, info, code)
                compiled += 1
                if problem is not None:
                    print(f"FAIL: {path}:{line}: {' '.join(info)} block:\n{problem}")
                    failed += 1
                else:
                    print(f"ok: {path}:{line}: {' '.join(info)}")
            if compiled == 0:
                print(f"FAIL: {path}: no C or C++ block found")
                failed += 1
    if failed:
        print(f"{failed} blocks failed")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
