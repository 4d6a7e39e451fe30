#!/usr/bin/env python3
"""The include rule of the library's layers, checked over the sources.

Layers, lowest first:
  lower     qelbase/src/{strings,version,memory,os,config,ipc}/ and their installed headers
  core      qelbase/src/log/*        contexts, registry, process state, record path, startup
                                     logger, limiters, assertions, KPI monitors, message-logger
                                     interface
  encoding  qelbase/src/log/dlt/     the DLT composer, storage header, protobuf conversion
  output    qelbase/src/log/output/  message loggers, content queue, streams, IPC log classes
  setup     qelbase/src/log/setup/   the logger implementation and the configuration entry points
  library   qel_logging_sh/          the shared library's own units

A file may include its own layer and the layers below it, with one narrowing: the lower areas
take from the core only what every class uses to log (contexts, assertions, limiters, KPI
timing). Installed headers of the logging area belong to the layer of the class they declare.

Usage: check_layers.py ROOT          check the tree at ROOT, print every wrong include, exit 1
       check_layers.py --self-test   a wrong include in a scratch tree must be found
"""
import os
import re
import sys
import tempfile

ORDER = ["lower", "core", "encoding", "output", "setup", "library"]

# Installed logging headers that belong above the core.
PUBLIC_LOG_LAYERS = {
    "DltDaemonLogger.h": "output",
    "DltLibraryLogger.h": "output",
    "DltStreamLogger.h": "output",
    "ILogStream.h": "output",
    "LogHelper.h": "setup",
    "Logger.h": "setup",
    "LoggerImplementation.h": "setup",
}

# What the lower areas may include of the core.
CORE_FOR_LOWER = {
    "log/ClassContext.h",
    "qel/base/log/Context.h",
    "qel/base/log/IContext.h",
    "qel/base/log/KPIMonitor.h",
    "qel/base/log/Limiter.h",
    "qel/base/log/Limiters.h",
    "qel/base/log/LogAssertions.h",
    "qel/base/log/Severity.h",
}

LOWER_AREAS = {"strings", "version", "memory", "os", "config", "ipc", "basics", "cpu"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def layer_of_source(rel):
    """The layer of a file of the tree, by its path; None for files outside the library."""
    parts = rel.split("/")
    if parts[0] == "qel_logging_sh":
        return "library"
    if parts[:2] == ["qelbase", "include"] and len(parts) >= 5 and parts[2:4] == ["qel", "base"]:
        if parts[4] == "log":
            return PUBLIC_LOG_LAYERS.get(parts[-1], "core")
        return "lower"
    if parts[:2] == ["qelbase", "src"] and len(parts) >= 4:
        if parts[2] == "log":
            sub = parts[3] if len(parts) > 4 else None
            return {"dlt": "encoding", "output": "output", "setup": "setup"}.get(sub, "core")
        if parts[2] in LOWER_AREAS:
            return "lower"
    return None


def layer_of_include(path):
    """The layer an included header belongs to; None for headers of other projects."""
    if path.startswith("qel/base/"):
        area = path.split("/")[2]
        if area == "log":
            return PUBLIC_LOG_LAYERS.get(path.split("/")[-1], "core")
        return "lower"
    area = path.split("/")[0]
    if area == "log":
        parts = path.split("/")
        if len(parts) > 2:
            return {"dlt": "encoding", "output": "output", "setup": "setup"}.get(parts[1], "core")
        return "core"
    if area in LOWER_AREAS:
        return "lower"
    return None


def violations(root):
    found = []
    for top in ("qelbase", "qel_logging_sh"):
        for directory, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                full = os.path.join(directory, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                own = layer_of_source(rel)
                if own is None:
                    continue
                with open(full, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for match in INCLUDE.finditer(text):
                    included = match.group(1)
                    target = layer_of_include(included)
                    if target is None:
                        continue
                    line = text.count("\n", 0, match.start()) + 1
                    if own == "lower" and target == "core":
                        if included not in CORE_FOR_LOWER:
                            found.append(f"{rel}:{line}: a lower area includes {included}, which"
                                         " is more of the logging core than a class needs to log")
                    elif ORDER.index(target) > ORDER.index(own):
                        found.append(f"{rel}:{line}: the {own} layer includes {included} ({target})")
    return found


def self_test():
    cases = [
        ("qelbase/src/log/Context.cpp", '#include "log/output/LogStream.h"\n', True),
        ("qelbase/src/log/Context.cpp", "#include <qel/base/log/Logger.h>\n", True),
        ("qelbase/src/log/output/LogStream.cpp", '#include "log/setup/X.h"\n', True),
        ("qelbase/src/log/dlt/Record.cpp", '#include "log/output/LogStream.h"\n', True),
        ("qelbase/src/os/File.cpp", '#include "log/ProcessStateInternal.h"\n', True),
        ("qelbase/src/os/File.cpp", '#include <qel/base/log/Context.h>\n', False),
        ("qelbase/src/log/setup/X.cpp", '#include "log/output/LogStream.h"\n', False),
        ("qelbase/src/log/output/X.cpp", '#include "log/dlt/Record.h"\n', False),
    ]
    failed = 0
    for rel, text, wrong in cases:
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                f.write(text)
            if bool(violations(root)) != wrong:
                print(f"self-test: {rel} with {text.strip()}: expected "
                      f"{'a violation' if wrong else 'none'}")
                failed += 1
    return 1 if failed else 0


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    found = violations(sys.argv[1])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
