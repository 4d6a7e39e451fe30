#pragma once

namespace qel::test {

// Calls of the global operator new since the program started. Programs that link the target
// qel_test_counting_new replace operator new and delete with versions that count and then use
// malloc and free, so a test or benchmark can tell how many allocations a piece of code made.
unsigned long newCalls();

}  // namespace qel::test
