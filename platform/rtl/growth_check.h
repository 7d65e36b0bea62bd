// The check a function that builds a text calls as the text grows.
#pragma once

#include <cstddef>
#include <functional>

// Called by a function that builds a text before the text grows, with the
// length it is about to reach (and, for work that takes long, now and then
// between steps). A long or large piece of work (a text of millions of
// characters, a width of millions of places) can be ended there by an
// exception of the check.
using TGrowthCheck = std::function<void(size_t)>;
