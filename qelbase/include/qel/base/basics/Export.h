#pragma once

// Marks the library's public interface. Everything else is hidden (-fvisibility=hidden), and the
// linker's version script tags the exported symbols with the library's version.
#define QEL_EXPORT __attribute__((visibility("default")))

// Keeps a private member function of an exported class out of the interface; for helpers that
// inline code of applications never calls.
#define QEL_HIDDEN __attribute__((visibility("hidden")))
