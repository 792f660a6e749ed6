// A file of fault rules, as --faults reads it: one rule a line, words apart
// by blanks; a word that starts with '#' begins a comment to the end of its
// line, and a line of nothing else is skipped.
#pragma once

#include "faults/rule_list.hpp"

namespace standin::faults {

#include <stdexcept>
#include <vector>

// A line of the file that is no rule.
struct BadRulesFile : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Every rule of the file at `path`, in order. Throws BadRulesFile naming
// the file, the line and the word that is bad, and std::runtime_error when
// the file cannot be read.
std::vector<Rule> read_rules_file(const char *path);

}  // namespace standin::faults
