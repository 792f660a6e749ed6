// The usage of a command, written from its rows when the tool is compiled:
// the keyword rows say what each keyword takes and whether it is needed, so
// the usage that help prints cannot differ from what the parser reads, and
// the text costs the device no code. The man page and the completion are
// checked against the same rows (tests/grammar_dump.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string_view>

#include "grammar.hpp"

namespace dravctl::cli::usage_text {

// The usage's lines are wrapped before this column.
inline constexpr size_t kWidth = 80;

// Counts what it is given, and keeps it where `out` is not null: one pass
// measures, the next one writes.
class Writer {
public:
    constexpr explicit Writer(char *out) : out_(out) {}
    constexpr void put(std::string_view text) {
        for (const char c : text) {
            if (out_ != nullptr) {
                out_[size_] = c;
            }
            ++size_;
        }
    }
    constexpr size_t size() const {
        return size_;
    }

private:
    char *out_;
    size_t size_ = 0;
};

// One keyword as the usage shows it, kept whole on its line.
struct Piece {
    char text[96] = {};
    size_t size = 0;
    constexpr void add(std::string_view part) {
        for (const char c : part) {
            text[size++] = c;
        }
    }
};

// The order of the keywords in the usage: the key, the required ones, the
// optional ones, then those that pick a setting.
enum class Group : uint8_t { key, required, optional, setting };

constexpr Group group_of(const Keyword &k) {
    if (k.handler != nullptr) {
        return Group::setting;
    }
    return k.need == Need::key        ? Group::key
           : k.need == Need::optional ? Group::optional
                                      : Group::required;
}

// Whether the `n`th time (from 0) of a keyword stands in brackets: every
// time of an optional one, and the times after the first of a required one
// (a row of Need::each is needed every time).
constexpr bool bracketed(const Keyword &k, Group group, size_t n) {
    return group == Group::optional || (n > 0 && k.need != Need::each);
}

// The `n`th time of keyword `k`: "KEYWORD VALUES", its brackets nested so
// that each later time needs the ones before it; `first` and `last`: the
// piece opens or closes the choice of settings.
constexpr Piece piece(const Keyword &k, Group group, size_t n, bool first, bool last) {
    const std::string_view values = kValueText[static_cast<size_t>(k.values)];
    Piece p;
    if (bracketed(k, group, n)) {
        p.add("[ ");
    } else if (group == Group::setting && first) {
        p.add("{ ");
    }
    p.add(k.name);
    if (!values.empty()) {
        p.add(" ");
        p.add(values);
    }
    for (size_t i = 0; n + 1 == k.times && i <= n; ++i) {
        if (bracketed(k, group, i)) {
            p.add(" ]");
        }
    }
    if (group == Group::setting) {
        p.add(last ? " }" : " |");
    }
    return p;
}

// The usage of `command` of `object` into `out` (null: only measured); its
// length. Continuation lines go on at the column after the command's name,
// where help indents them.
constexpr size_t render(std::string_view object, const Command &command, char *out) {
    Writer w(out);
    const size_t indent = sizeof "Usage: dravctl  " - 1 + object.size() + command.name.size();
    size_t column = indent;
    w.put(command.name);
    const std::string_view head(command.head);
    if (!head.empty()) {
        w.put(" ");
        w.put(head);
        column += 1 + head.size();
    }
    size_t settings = 0;
    for (const Keyword &k : command.table) {
        settings += group_of(k) == Group::setting ? 1 : 0;
    }
    size_t setting = 0;
    for (const Group group : {Group::key, Group::required, Group::optional, Group::setting}) {
        for (const Keyword &k : command.table) {
            if (group_of(k) != group) {
                continue;
            }
            const bool first = group == Group::setting && setting == 0;
            const bool last = group == Group::setting && ++setting == settings;
            for (size_t n = 0; n < k.times; ++n) {
                const Piece p = piece(k, group, n, first, last);
                if (column + 1 + p.size > kWidth) {
                    w.put("\n");
                    column = indent;
                } else {
                    w.put(" ");
                    ++column;
                }
                w.put(std::string_view(p.text, p.size));
                column += p.size;
            }
        }
    }
    if (command.note != nullptr) {
        w.put("\n");
        w.put(command.note);
    }
    return w.size();
}

// Every command's usage, one after the other, and where each begins.
template <const auto &Objects>
struct Texts {
    static constexpr size_t count() {
        size_t n = 0;
        for (const Object &o : Objects) {
            n += o.commands.size();
        }
        return n;
    }
    static constexpr size_t total() {
        size_t n = 0;
        for (const Object &o : Objects) {
            for (const Command &c : o.commands) {
                n += render(o.name, c, nullptr);
            }
        }
        return n;
    }
    static constexpr std::array<char, total()> text = [] {
        std::array<char, total()> t{};
        size_t at = 0;
        for (const Object &o : Objects) {
            for (const Command &c : o.commands) {
                at += render(o.name, c, t.data() + at);
            }
        }
        return t;
    }();
    static constexpr std::array<uint16_t, count() + 1> starts = [] {
        std::array<uint16_t, count() + 1> s{};
        size_t i = 0;
        size_t at = 0;
        for (const Object &o : Objects) {
            for (const Command &c : o.commands) {
                s[i++] = static_cast<uint16_t>(at);
                at += render(o.name, c, nullptr);
            }
        }
        s[i] = static_cast<uint16_t>(at);
        return s;
    }();
};

// The top-level usage, with the objects of the tables.
template <const auto &Objects>
struct Top {
    static constexpr size_t render(char *out) {
        Writer w(out);
        w.put(
            "Usage: dravctl [OPTIONS] OBJECT { COMMAND | help }\n"
            "       dravctl [OPTIONS] [-force] -batch FILE\n"
            "       dravctl help [OBJECT [COMMAND]]\n"
            "where  OBJECT  := {");
        const char *separator = " ";
        for (const Object &o : Objects) {
            w.put(separator);
            w.put(o.name);
            separator = " | ";
        }
        w.put(
            " }\n"
            "       OPTIONS := { -V[ersion] | -h[elp] | -j[son] | -p[retty] }\n");
        return w.size();
    }
    static constexpr std::array<char, render(nullptr)> text = [] {
        std::array<char, render(nullptr)> t{};
        render(t.data());
        return t;
    }();
};

}  // namespace dravctl::cli::usage_text
