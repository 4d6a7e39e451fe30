#!/usr/bin/env python3
"""Runs the README as a newcomer would: every fenced block, in order, in one scratch directory.

  sh     run with bash (-e -o pipefail); the tools and the library come from an installation of
         the build into a private prefix (PATH, PKG_CONFIG_PATH, CMAKE_PREFIX_PATH, LD_LIBRARY_PATH)
  cpp    compiled against that installation (and linked, when it has main); a block whose first
         line is "// NAME.cpp: ..." is saved as NAME.cpp for the blocks after it
  cmake  a CMakeLists.txt for the .cpp files saved so far: configured, built, and the program run
  ini    a configuration, loaded by qel-log, which must accept it without a word on standard error

A block right after a line "<!-- readme: not run; REASON -->" is skipped; the reason must say
what runs it instead.

Usage: check_readme.py README BUILD_DIR WORK_DIR
"""
import os
import re
import shutil
import subprocess
import sys

FENCE = re.compile(r"^```(\w*)\s*$")
NOT_RUN = re.compile(r"^<!-- readme: not run; (.+) -->$")


def blocks(path):
    """(language, text, line number, skip reason) of each fenced block."""
    found = []
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    reason = None
    while i < len(lines):
        note = NOT_RUN.match(lines[i].strip())
        if note:
            reason = note.group(1)
            i += 1
            continue
        fence = FENCE.match(lines[i])
        if fence and fence.group(1):
            start = i + 1
            j = start
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            found.append((fence.group(1), "\n".join(lines[start:j]) + "\n", start, reason))
            reason = None
            i = j + 1
            continue
        if lines[i].strip():
            reason = None
        i += 1
    return found


def run(command, env, cwd, what):
    result = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True,
                            timeout=300)
    if result.returncode != 0:
        raise RuntimeError(f"{what} failed with status {result.returncode}:\n"
                           f"{result.stdout}{result.stderr}")
    return result


def main():
    readme, build, work = (os.path.abspath(a) for a in sys.argv[1:4])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    prefix = os.path.join(work, "prefix")
    run(["cmake", "--install", build, "--prefix", prefix], os.environ.copy(), work, "install")
    libdir = os.path.join(prefix, "lib")
    env = os.environ.copy()
    env["PATH"] = os.path.join(prefix, "bin") + os.pathsep + env.get("PATH", "")
    env["PKG_CONFIG_PATH"] = os.path.join(libdir, "pkgconfig")
    env["CMAKE_PREFIX_PATH"] = prefix
    env["LD_LIBRARY_PATH"] = libdir
    env.pop("DLT_PIPE_DIR", None)
    cwd = os.path.join(work, "reader")
    os.makedirs(cwd)
    cflags = run(["pkg-config", "--cflags", "--libs", "qel_logging"], env, cwd,
                 "pkg-config").stdout.split()
    failures = []
    count = 0
    for language, text, line, reason in blocks(readme):
        where = f"README.md:{line} ({language})"
        if reason is not None:
            print(f"{where}: not run: {reason}")
            continue
        count += 1
        try:
            if language == "sh":
                run(["bash", "-e", "-o", "pipefail", "-c", text], env, cwd, where)
            elif language == "cpp":
                named = re.match(r"// (\w+\.cpp):", text)
                source = os.path.join(cwd, named.group(1) if named else f"block{line}.cpp")
                open(source, "w").write(text)
                if "int main(" in text:
                    run(["g++", "-std=c++17", "-Wall", "-Werror=format", source, "-o",
                         source[:-4]] + cflags, env, cwd, where)
                else:
                    run(["g++", "-std=c++17", "-Wall", "-Werror=format", "-c", source, "-o",
                         source[:-4] + ".o"] + cflags, env, cwd, where)
            elif language == "cmake":
                project = os.path.join(work, f"cmake{line}")
                os.makedirs(project)
                open(os.path.join(project, "CMakeLists.txt"), "w").write(text)
                for name in os.listdir(cwd):
                    if name.endswith(".cpp"):
                        shutil.copy(os.path.join(cwd, name), project)
                run(["cmake", "-S", project, "-B", os.path.join(project, "build")], env, project,
                    where + " configure")
                run(["cmake", "--build", os.path.join(project, "build")], env, project,
                    where + " build")
                programs = re.findall(r"add_executable\((\w+)", text)
                for program in programs:
                    run([os.path.join(project, "build", program)], env, project, where + " run")
            elif language == "ini":
                config = os.path.join(cwd, f"block{line}.cfg")
                open(config, "w").write(text)
                result = run(["qel-log", "--config", config, "--output",
                              "file:" + os.path.join(cwd, f"block{line}.dlt"), "readme"], env,
                             cwd, where)
                if result.stderr:
                    raise RuntimeError(f"{where}: qel-log said: {result.stderr}")
            else:
                raise RuntimeError(f"{where}: no way to run a {language} block")
            print(f"{where}: ok")
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            failures.append(str(e))
    for failure in failures:
        print(failure)
    print(f"{count} blocks run, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
