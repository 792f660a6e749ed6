// describe_wire: prints the wire description (src/wire/wire_description.h)
// for the programs that cannot include a C header: as a Lua table, put into
// the dissector in place of its marker line, and as JSON, for the fuzz
// corpus generator.
//
//   describe_wire --lua TEMPLATE OUTPUT
//   describe_wire --json OUTPUT
//
// TEMPLATE holds the line "-- @WIRE_DESCRIPTION@" once; OUTPUT is TEMPLATE
// with that line replaced by "local WIRE = {...}". A workstation program,
// built for the build host even in a cross build: the records' layouts are
// the same on every target (the public header checks them).
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <linux/if_packet.h>
#include <linux/netlink.h>

#include <nlohmann/json.hpp>

#include "wire_description.h"

namespace {

using Json = nlohmann::ordered_json;

// The switch has no default, so a compiler with switch warnings on can point out a new enumerator
// without a name here. A value that matches no case falls through to the "?" below.
const char *show_name(drav_wire_show show) {
    switch (show) {
    case DRAV_WIRE_SHOW_SIGNED:
        return "signed";
    case DRAV_WIRE_SHOW_UNSIGNED:
        return "unsigned";
    case DRAV_WIRE_SHOW_HEX:
        return "hex";
    case DRAV_WIRE_SHOW_MAC:
        return "mac";
    case DRAV_WIRE_SHOW_TEXT:
        return "text";
    case DRAV_WIRE_SHOW_RESERVED:
        return "reserved";
    case DRAV_WIRE_SHOW_SLOTS:
        return "slots";
    }
    return "?";
}

// Every record by its name: its size, its rows in the order in which they
// lie, and the same rows by word ("fields") for readers that look one up.
Json records() {
    // ordered_json keeps keys in insertion order, so the records come out in the order of
    // drav_wire_records.
    Json out = Json::object();
    for (const drav_wire_record &record : drav_wire_records) {
        Json rows = Json::array();
        // The same row goes into both containers. If two rows shared a word, the array would keep
        // both, while the object would keep only the later one.
        Json fields = Json::object();
        for (uint32_t i = 0; i < record.row_count; ++i) {
            const drav_wire_row &r = record.rows[i];
            Json row = {{"word", r.word},   {"offset", r.offset},
                        {"size", r.size},   {"show", show_name(r.show)},
                        {"label", r.label}, {"description", r.description}};
            // A row with a slot holds an array of another record. The slot value is an index into
            // drav_wire_records, so it has to be compared with the "none" value before it is used.
            // The count is a whole-number division: a 48-byte row of 16-byte records gives 3. Rows
            // without a slot get neither key.
            if (r.slot != DRAV_WIRE_RECORD_NONE) {
                row["slot"] = drav_wire_records[r.slot].name;
                row["count"] = r.size / drav_wire_records[r.slot].size;
            }
            // The row is copied here and again into fields, so every key must be set before this
            // point to appear in both.
            rows.push_back(row);
            fields[r.word] = row;
        }
        // A braced list in which each element is a pair starting with a string becomes a JSON
        // object, not an array. The other braced lists in this file rely on the same rule.
        out[record.name] = {{"size", record.size}, {"rows", rows}, {"fields", fields}};
    }
    return out;
}

// Any value other than DRAV_WIRE_TO_MODULE is reported as "from_module".
const char *direction_name(drav_wire_direction direction) {
    return direction == DRAV_WIRE_TO_MODULE ? "to_module" : "from_module";
}

// Builds one message row. The shape is used directly as an index into drav_wire_shapes, so it must
// be a valid one. Optional facts are left out when they don't apply, not written as null, so a
// reader tests whether the key is there; in Lua a missing key reads as nil.
Json message(const drav_wire_message &m) {
    Json row = {{"protocol", m.protocol},
                {"type", m.type},
                {"name", m.name},
                {"shape", drav_wire_shapes[m.shape].name},
                {"direction", direction_name(m.direction)}};
    if (m.kind != DRAV_WIRE_NO_KIND) {
        row["kind"] = m.kind;
    }
    // The word lookup is by type number alone, so it is made only for the control protocol; an
    // equal number on another protocol must not pick up a word's label and description.
    if (const drav_wire_word *word =
            m.protocol == DRAV_NETLINK_PROTOCOL ? drav_wire_find_word(m.type) : nullptr) {
        row["word"] = word->word;
        row["signed"] = word->is_signed != 0;
        row["label"] = word->label;
        row["description"] = word->description;
    }
    // A plain word's state key and the library function that sends it.
    if (m.key != nullptr) {
        row["key"] = m.key;
    }
    if (m.call != nullptr) {
        row["call"] = m.call;
    }
// The list macro expands this into one separate if per entry. They are not chained with else, so
// if two entries named the same type, the last would win.
#define ENTRY_KEY(key_type, word)                                      \
    if (m.protocol == DRAV_NETLINK_PROTOCOL && m.type == (key_type)) { \
        row["entry_key"] = word;                                       \
    }
    DRAV_WIRE_ENTRY_KEYS(ENTRY_KEY)
#undef ENTRY_KEY
    return row;
}

// Assembles the whole description as one object, which both output modes share: a key added here
// reaches the Lua table and the JSON alike. The keys keep the order of the assignments.
Json describe() {
    Json wire;
    wire["protocols"] = {{"control", DRAV_NETLINK_PROTOCOL},
                         {"snooping", DRAV_NETLINK_PROTOCOL_SNOOPING}};
    // Netlink's own numbers, from the build host's kernel headers.
    wire["netlink"] = {{"nlmsghdr_size", sizeof(nlmsghdr)},
                       {"nlmsgerr_size", sizeof(nlmsgerr)},
                       {"noop", NLMSG_NOOP},
                       {"error", NLMSG_ERROR},
                       {"done", NLMSG_DONE},
                       {"overrun", NLMSG_OVERRUN},
                       {"min_type", NLMSG_MIN_TYPE},
                       {"packet_host", PACKET_HOST},
                       {"packet_outgoing", PACKET_OUTGOING},
                       {"packet_user", PACKET_USER},
                       {"packet_kernel", PACKET_KERNEL}};
    wire["no_type"] = DRAV_WIRE_NO_TYPE;
    wire["bridge_name_size"] = DRAV_BRIDGE_NAME_SIZE;
    wire["records"] = records();
    wire["ha"] = {{"local_bit", DRAV_HA_LOCAL_BIT},
                  {"aggr_bit", DRAV_HA_AGGR_BIT},
                  {"if_slots", DRAV_HA_IF_SLOTS},
                  {"set_type", DRAV_MSG_HA_SET}};
    Json zero = Json::array();
    for (const drav_wire_range &range : drav_wire_ha_delete_zero) {
        zero.push_back({{"offset", range.offset}, {"size", range.size}});
    }
    // Adds to the object assigned above, so it must come after that assignment, which would
    // otherwise replace it.
    wire["ha"]["delete_zero"] = zero;
    wire["fdb_port_size"] = DRAV_WIRE_FDB_PORT_SIZE;

    Json shapes = Json::array();
    for (const drav_wire_shape_info &shape : drav_wire_shapes) {
        Json row = {{"name", shape.name}, {"size", shape.size}};
        // The special unit value is tested first because it would otherwise pass the nonzero test
        // and be written as a real size. A unit of 0 writes neither key.
        if (shape.unit == DRAV_WIRE_UNIT_OF_KIND) {
            row["unit_of_kind"] = true;
        } else if (shape.unit != 0) {
            row["unit"] = shape.unit;
        }
        shapes.push_back(row);
    }
    wire["shapes"] = shapes;

    Json kinds = Json::array();
// The # operator keeps the spelling of the kind as the list gives it, so "id" is the constant's
// name while "kind" is its number. Parameter names inside the quoted keys are not replaced.
#define KIND_ROW(kind, name, key, size, protocol, get, set) \
    kinds.push_back({{"kind", kind},                        \
                     {"id", #kind},                         \
                     {"name", name},                        \
                     {"key", key},                          \
                     {"entry_size", size},                  \
                     {"protocol", protocol},                \
                     {"get_type", get},                     \
                     {"set_type", set}});
    DRAV_WIRE_TABLE_KINDS(KIND_ROW)
#undef KIND_ROW
    for (Json &row : kinds) {
        const uint8_t record = drav_wire_kind_records[row["kind"].get<uint32_t>()];
        if (record != DRAV_WIRE_RECORD_NONE) {
            row["record"] = drav_wire_records[record].name;
        }
    }
    wire["table_kinds"] = kinds;

    Json messages = Json::array();
    for (const drav_wire_message &m : drav_wire_messages) {
        messages.push_back(message(m));
    }
    wire["messages"] = messages;
    wire["snooping"] = message(drav_wire_snooping);

    // The per-interface words are the if_settings record's rows.
    Json settings = Json::array();
    // The flag is compared with 0 so that it is written as true or false, not as a number.
    for (const drav_wire_if_setting &s : drav_wire_if_settings) {
        settings.push_back({{"type", s.type},
                            {"first_field", s.first_field},
                            {"fields", s.fields},
                            {"flag", s.flag != 0}});
    }
    wire["if_settings"] = settings;

    Json statuses = Json::array();
#define STATUS_ROW(code, name) statuses.push_back({{"code", code}, {"id", #code}, {"name", name}});
    DRAV_WIRE_STATUSES(STATUS_ROW)
#undef STATUS_ROW
    wire["statuses"] = statuses;
    wire["status_unknown"] = DRAV_WIRE_STATUS_UNKNOWN;
    return wire;
}

// A Lua string literal: printable ASCII as it is, the rest as \ddd.
std::string lua_string(const std::string &text) {
    std::string out = "\"";
    // The bytes are taken as unsigned so that those from 128 up print as 128 to 255; a signed char
    // would turn negative and give a huge number under %u.
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            // Always three digits, because Lua reads up to three after the backslash. A newline
            // followed by "1" becomes \0101, which is read as byte 10 and then "1"; a short \10
            // would join with it to \101, the letter e. The text needs five bytes with its
            // terminator.
            snprintf(escaped, sizeof escaped, "\\%03u", c);
            out += escaped;
        }
    }
    return out + "\"";
}

// The JSON value as a Lua constructor: an array is a sequence (indices from
// 1), an object a table with its keys as names (every key is a Lua name).
void print_lua(std::ostream &out, const Json &value, int depth) {
    // Children are indented one level deeper than the closing brace: at depth 0 they get 4 spaces
    // and the brace none.
    const std::string indent(4 * static_cast<size_t>(depth + 1), ' ');
    const std::string closing(4 * static_cast<size_t>(depth), ' ');
    // A container is flat when none of its items is an object or array. An empty one counts as
    // flat, so it prints on one line.
    bool flat = true;
    for (const Json &item : value) {
        flat = flat && !item.is_structured();
    }
    if (value.is_object() && flat) {
        // Rows of scalars stay on one line.
        out << "{ ";
        for (const auto &[key, item] : value.items()) {
            out << key << " = ";
            print_lua(out, item, depth + 1);
            // The comma also follows the last item, which Lua allows: size 4 and show "hex" give {
            // size = 4, show = "hex", }.
            out << ", ";
        }
        out << "}";
    } else if (value.is_object()) {
        out << "{\n";
        for (const auto &[key, item] : value.items()) {
            out << indent << key << " = ";
            print_lua(out, item, depth + 1);
            out << ",\n";
        }
        out << closing << "}";
    } else if (value.is_array()) {
        out << "{";
        // The separator is written before each item, so the first gets only its opening newline,
        // or nothing when flat. The numbers 1 and 2 give {1, 2}; nested items each take a line,
        // and the last gets its comma with the closing brace.
        const char *separator = flat ? "" : "\n";
        for (const Json &item : value) {
            out << separator << (flat ? "" : indent);
            print_lua(out, item, depth + 1);
            separator = flat ? ", " : ",\n";
        }
        out << (flat || value.empty() ? "" : ",\n" + closing) << "}";
    } else if (value.is_string()) {
        out << lua_string(value.get<std::string>());
    } else if (value.is_boolean()) {
        out << (value.get<bool>() ? "true" : "false");
    } else {
        // Numbers end up here; their JSON integer text reads the same in Lua.
        out << value.dump();
    }
}

constexpr const char kMarker[] = "-- @WIRE_DESCRIPTION@";

// Replaces any existing content of the file. The result, 0 or 1, becomes the program's exit
// status.
int write_file(const char *path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a late write error shows only after it. A failed open or
    // write also leaves the stream failed, so the single test below covers all three.
    out.close();
    if (!out) {
        fprintf(stderr, "describe_wire: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

// The output is built in memory and written only after the marker count is checked, so a bad
// template leaves an existing OUTPUT as it was.
int write_lua(const char *template_path, const char *output_path) {
    std::ifstream in(template_path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "describe_wire: cannot read %s\n", template_path);
        return 1;
    }
    std::ostringstream text;
    int markers = 0;
    std::string line;
    while (std::getline(in, line)) {
        // The whole line must match: indentation, a trailing space or a carriage return, which
        // binary mode keeps, makes it an ordinary line.
        if (line == kMarker) {
            ++markers;
            text << "-- The wire, generated from the wire description: edit that, not this.\n"
                 << "local WIRE = ";
            print_lua(text, describe(), 0);
            text << "\n";
        } else {
            // getline drops the newline, so it is put back; a last line that had none gains one.
            text << line << "\n";
        }
    }
    if (markers != 1) {
        fprintf(stderr, "describe_wire: %s has %d lines \"%s\", not one\n", template_path, markers,
                kMarker);
        return 1;
    }
    return write_file(output_path, text.str());
}

}  // namespace

// Exits with 0 on success, 1 when a file or the template fails, and 2 on wrong usage. The argument
// count must match the mode exactly, which also guarantees that the argv entries read below exist.
int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--lua" && argc == 4) {
        return write_lua(argv[2], argv[3]);
    }
    if (mode == "--json" && argc == 3) {
        return write_file(argv[2], describe().dump(2) + "\n");
    }
    fprintf(stderr,
            "usage: describe_wire --lua TEMPLATE OUTPUT\n"
            "       describe_wire --json OUTPUT\n");
    return 2;
}
