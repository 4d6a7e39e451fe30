#pragma once

// Marks the library's public interface. Everything else is hidden (-fvisibility=hidden), and the
// linker's version script tags the exported symbols with the library's version.
#define QEL_EXPORT __attribute__((visibility("default")))
