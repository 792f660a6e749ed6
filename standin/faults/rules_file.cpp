#include "faults/rules_file.hpp"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <stdexcept>

namespace standin::faults {

namespace {
constexpr size_t kMaxRuleLine = 4096;
}  // namespace

std::vector<Rule> read_rules_file(const char *path) {
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        throw std::runtime_error(std::string("--faults ") + path + ": " + strerror(errno));
    }
    std::vector<Rule> parsed;
    std::string why;
    std::string line;
    unsigned long number = 0;
    int c = 0;
    // A rule is a line of a few words: a longer line, or more rules than a
    // model keeps, ends the reading there, so that no file (/dev/zero, a
    // stray capture) costs more than a few kilobytes or a moment.
    while (c != EOF && why.empty() && parsed.size() <= kMaxRules) {
        line.clear();
        while ((c = fgetc(file)) != EOF && c != '\n' && line.size() <= kMaxRuleLine) {
            line += static_cast<char>(c);
        }
        ++number;
        if (line.size() > kMaxRuleLine) {
            why = std::string("--faults ") + path + ": line " + std::to_string(number) +
                  ": longer than " + std::to_string(kMaxRuleLine) + " characters";
            break;
        }
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string word; split >> word && word[0] != '#';) {
            words.push_back(word);
        }
        if (words.empty()) {
            continue;
        }
        std::optional<Rule> rule = parse_rule(words, why);
        if (rule) {
            parsed.push_back(std::move(*rule));
        } else {
            why = std::string("--faults ") + path + ": line " + std::to_string(number) + ": " + why;
        }
    }
    const bool read_failed = ferror(file) != 0;
    fclose(file);
    if (read_failed) {
        throw std::runtime_error(std::string("--faults ") + path + ": cannot be read");
    }
    if (!why.empty()) {
        throw BadRulesFile(why);
    }
    if (parsed.size() > kMaxRules) {
        throw BadRulesFile(std::string("--faults ") + path + ": more than " +
                           std::to_string(kMaxRules) + " rules");
    }
    return parsed;
}

}  // namespace standin::faults
