/*
 * every_message: sends every message that the library can send, through its
 * public API, and writes what each request carries and what each call
 * learnt from its reply to FILE, one JSON object per line, in the order of
 * the exchanges:
 *
 *   {"call": NAME, "protocol": P, "type": T, "read": 0 | 1,
 *    "request": [[FIELD, VALUE], ...],        the dissector's fields
 *    "info": TEXT,                            the request's Info column
 *    "reply": {"status": S | "failed", "fields": [[FIELD, VALUE], ...],
 *              "details": TEXT}               what the reply's Info adds
 *             | "none",                       no reply is awaited
 *    "experts": [EXPERT, ...]}                expert infos on the request
 *
 * VALUE is a number, a string, or "hex:..." for bytes and addresses. A
 * status of "failed" stands for any status but success: most calls return
 * only -1 then. "read" marks a whole-table read. The message names are the
 * module's names on the request's protocol.
 *
 *   every_message FILE
 *
 * Run it against the stand-in: the netlink redirect is linked in and
 * $DRAVCTL_STANDIN names the stand-in.
 */
#include <ctype.h>
#include <dlfcn.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dravctl.h"
#include "wire_description.h"

/* A macro and not a variable, because info() pastes the name into its format string by literal
   concatenation. The library calls and begin() take the same text, so the request and its expected
   record cannot drift apart. */
#define BRIDGE "capbr0"
/* Passed by name to the library calls, while main() resolves it to lo_index for the records. The
   two agree as long as the interface keeps its index during the run. */
#define IFNAME "lo"

static FILE *out;
/* Indexed by the type masked with DRAV_WIRE_NO_TYPE, so the extra slot makes the largest masked
   value a valid index. begin() sets the marks and other_plain_words() reads them, which is why
   that function has to run after the calls written out by hand. */
static unsigned char sent_control[DRAV_WIRE_NO_TYPE + 1]; /* protocol 25's types sent so far */
/* Nonzero while the JSON array being written has no element yet. Whoever opens an array of fields
   sets it, and separator() clears it at the first field. */
static int first_field;
/* A one-shot mark: transfer() sets it before begin(), which writes it as "read" and clears it, so
   the next record starts as no table read. */
static int table_read;
/* Filled by info() and written out by begin(), so info() has to come first; otherwise the record
   would carry the text of the exchange before it. */
static char info_text[256];
/* Emptied by begin(), filled by transfer() once a table reply is known, and written by end().
   Other exchanges leave it empty. */
static char reply_details[64];

/* ---- the JSON lines ---------------------------------------------------- */

static void separator(void) {
    /* The comma goes before an element and not after it, so no trailing comma is left when the
       array is closed, however many fields a record has. */
    if (!first_field) {
        fputs(", ", out);
    }
    first_field = 0;
}

/* A long long holds both unsigned 32-bit words and negative signed ones unchanged, so one function
   serves an index, a flag byte and a value such as -123456. */
static void num(const char *field, long long value) {
    separator();
    fprintf(out, "[\"%s\", %lld]", field, value);
}

/* The value is written without escaping, so it must hold no quote, backslash or control character.
   Only the Info text, which does hold quotes, is escaped, in begin(). */
static void str(const char *field, const char *value) {
    separator();
    fprintf(out, "[\"%s\", \"%s\"]", field, value);
}

static void hex(const char *field, const void *bytes, size_t length) {
    /* Unsigned bytes keep %02x at two digits; a negative plain char would be widened to int and
       print as eight. A length of 0 gives just "hex:". */
    const unsigned char *p = bytes;
    size_t i;
    separator();
    fprintf(out, "[\"%s\", \"hex:", field);
    for (i = 0; i < length; ++i) {
        fprintf(out, "%02x", p[i]);
    }
    fputs("\"]", out);
}

/* The module's name of a message. */
static const char *name_of(int protocol, uint32_t type) {
    /* A missing row ends the program instead of writing a made-up name, since a record with a
       wrong name could not be matched to its request. */
    const struct drav_wire_message *m = drav_wire_find_message(protocol, type);
    if (m == NULL) {
        fprintf(stderr, "every_message: no message %u on protocol %d\n", type, protocol);
        exit(1);
    }
    return m->name;
}

/* The name of an HA set with the request that its entry makes, as the
 * dissector names it: "HA_SET (delete)". */
static const char *ha_set_name(const char *kind) {
    /* The buffer is shared by successive calls, so the result is valid until the next one. The
       callers hand it straight to info(), which copies it into info_text. */
    static char name[64];
    snprintf(name, sizeof name, "%s (%s)", name_of(DRAV_NETLINK_PROTOCOL, DRAV_MSG_HA_SET), kind);
    return name;
}

static uint32_t frame_length(uint32_t payload) {
    /* Rounds the payload up to a multiple of four and adds the header. A payload of 5 gives (5 +
       3) & ~3 = 8, which leaves the three padding bytes of the 5-byte snooping request; 0 and 4
       stay as they are. */
    return DRAV_HEADER_SIZE + ((payload + 3u) & ~3u);
}

/* The request's Info column: "Request NAME "bridge"" and its key fields. */
static void info(const char *name, const char *format, ...) {
    va_list args;
    /* snprintf returns the length without the terminator, so used is the index of the zero byte.
       The space overwrites that byte and the key fields follow it; an empty format leaves no
       trailing space. */
    int used = snprintf(info_text, sizeof info_text, "Request %s \"" BRIDGE "\"", name);
    if (format[0] != '\0') {
        info_text[used++] = ' ';
        va_start(args, format);
        vsnprintf(info_text + used, sizeof info_text - (size_t)used, format, args);
        va_end(args);
    }
}

/* Starts a record and its request's header fields; `name` is the message's
 * name, and info() has set the Info column. */
static void begin(const char *call, const char *name, int protocol, uint32_t type,
                  const char *bridge, uint32_t payload, uint32_t capacity) {
    /* The record is opened before the library call is made, so the expected request comes from the
       caller's arguments and not from anything that the library hands back. The caller adds
       payload fields after this and then closes the request with begin_reply(),
       begin_reply_status() or end_no_reply(). */
    fprintf(out,
            "{\"call\": \"%s\", \"protocol\": %d, \"type\": %u, \"read\": %d, "
            "\"info\": \"",
            call, protocol, type, table_read);
    /* Types of the snooping protocol are numbers that the caller picks. Marking those as well
       would make other_plain_words() skip a control message that happens to have the same number. */
    if (protocol == DRAV_NETLINK_PROTOCOL) {
        sent_control[type & DRAV_WIRE_NO_TYPE] = 1;
    }
    /* The Info text puts the bridge name in quotes, so it has to be escaped to stay one JSON
       string: "capbr0" is written as \"capbr0\". */
    for (const char *c = info_text; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\')
            fputc('\\', out);
        fputc(*c, out);
    }
    fputs("\", \"request\": [", out);
    first_field = 1;
    table_read = 0;
    reply_details[0] = '\0';
    /* The length counts the padding, while payload_capacity further down is the caller's number
       unpadded. For a 5-byte payload the first is the header plus 8 and the second is 5. */
    num("dravctl.nlmsg_len", frame_length(payload));
    /* The header's type field has 16 bits, so the number is cut to them here; the record's own
       "type" above is written uncut. */
    num("dravctl.nlmsg_type", type & 0xFFFFu);
    str("dravctl.type", name);
    num("dravctl.nlmsg_flags", 0);
    num("dravctl.nlmsg_seq", 0);
    /* The sender's port number is expected to be the process id, so this value changes from run to
       run and a record fits only the capture made during the same run. */
    num("dravctl.nlmsg_pid", getpid());
    str("dravctl.bridge_name", bridge);
    num("dravctl.payload_capacity", capacity);
    num("dravctl.reserved", 0);
    num("dravctl.status_word", 0);
    num("dravctl.bytes_returned", 0);
    num("dravctl.bytes_required", 0);
    num("dravctl.direction", 0);
}

/* Called after the library call, with its return code. It closes the request array, so payload
   fields have to be written before it; fields written after it belong to the reply. */
static void begin_reply(int rc) {
    fputs("], \"reply\": {\"status\": ", out);
    if (rc == 0) {
        fputs("0", out);
    } else {
        fputs("\"failed\"", out);
    }
    fputs(", \"fields\": [", out);
    first_field = 1;
}

/* For netlink_msg(), whose return value is the status itself, so the exact number can be recorded
   instead of "failed". */
static void begin_reply_status(uint32_t status) {
    fprintf(out, "], \"reply\": {\"status\": %u, \"fields\": [", status);
    first_field = 1;
}

/* Ends the record; `experts` is a JSON array of the request's expert infos. */
static void end(const char *experts) {
    /* Closes the reply's field array and the reply object, then the record. The experts text is
       copied as it stands, so it must already be a valid JSON array, "[]" for none. */
    fprintf(out, "], \"details\": \"%s\"}, \"experts\": %s}\n", reply_details, experts);
    /* Flushing puts each finished record in the file even if a later call makes the process crash. */
    fflush(out);
}

/* Takes the place of both begin_reply() and end(): it closes the request array itself, since no
   reply object was opened. */
static void end_no_reply(const char *experts) {
    fprintf(out, "], \"reply\": \"none\", \"experts\": %s}\n", experts);
    fflush(out);
}

/* ---- the payload records ----------------------------------------------- */

static void ha_fields(const struct ha_entry *entry) {
    int i;
    num("dravctl.value_a", entry->value_a);
    hex("dravctl.addr_1", entry->addr_1, DRAV_HA_ADDR_SIZE);
    hex("dravctl.addr_2", entry->addr_2, DRAV_HA_ADDR_SIZE);
    hex("dravctl.addr_3", entry->addr_3, DRAV_HA_ADDR_SIZE);
    num("dravctl.value_b", entry->value_b);
    num("dravctl.value_c", entry->value_c);
    num("dravctl.value_d", entry->value_d);
    hex("dravctl.reserved_26", entry->reserved_26, sizeof entry->reserved_26);
    /* Each slot adds a pair under the same two field names, so a slot is known by its position
       alone. Repeated names are possible because fields are [name, value] pairs in an array and
       not keys of an object. Unused slots appear as zeros. */
    for (i = 0; i < DRAV_HA_IF_SLOTS; ++i) {
        num("dravctl.if_index", entry->if_slots[i].if_index);
        num("dravctl.if_value", entry->if_slots[i].if_value);
    }
    hex("dravctl.reserved_52", entry->reserved_52, sizeof entry->reserved_52);
    num("dravctl.value_e", entry->value_e);
    /* The flag byte is given once whole and then in parts: the two known bits as 0 or 1, and the
       remaining bits unshifted. With the aggr bit and 0x01 set, aggr is 1, local is 0 and reserved
       is 1. */
    num("dravctl.entry_flags", entry->entry_flags);
    num("dravctl.entry_flags.local", (entry->entry_flags & DRAV_HA_LOCAL_BIT) != 0);
    num("dravctl.entry_flags.aggr", (entry->entry_flags & DRAV_HA_AGGR_BIT) != 0);
    num("dravctl.entry_flags.reserved",
        entry->entry_flags & ~(DRAV_HA_LOCAL_BIT | DRAV_HA_AGGR_BIT) & 0xFFu);
    hex("dravctl.reserved_89", entry->reserved_89, sizeof entry->reserved_89);
}

static void hd_fields(const struct hd_entry *entry) {
    hex("dravctl.mac_addr", entry->mac_addr, DRAV_HD_MAC_ADDR_SIZE);
    hex("dravctl.id", entry->id, DRAV_HD_ID_SIZE);
    num("dravctl.if_index_1", entry->if_index_1);
    num("dravctl.if_index_2", entry->if_index_2);
    num("dravctl.entry_value", entry->entry_value);
}

/* Every word of the record is listed although a request sets just one or two of them, so a stray
   value in a word that should be zero shows up as a difference. */
static void if_fields(const struct if_settings *s) {
    num("dravctl.if_index", s->if_index);
    num("dravctl.group_1", s->group_1);
    num("dravctl.group_2", s->group_2);
    num("dravctl.broadcast", s->broadcast);
    num("dravctl.if_type", s->if_type);
    num("dravctl.compat", s->compat);
    num("dravctl.if_class", s->if_class);
    num("dravctl.path", s->path);
    num("dravctl.needha", s->needha);
}

static uint32_t entry_size(uint32_t kind) {
    /* The kind is used directly as an index, so it must be below DRAV_TABLE_KIND_COUNT. */
    return drav_wire_table_kinds[kind].entry_size;
}

/* Entries of a table kind, as the dissector shows them. */
static void entry_fields(uint32_t kind, const unsigned char *entries, uint32_t count) {
    uint32_t i;
    for (i = 0; i < count; ++i) {
        /* The step between entries comes from the wire description and not from the C structs, so
           kinds that have no struct here can be walked too. The cast makes the multiplication run
           in size_t. */
        const unsigned char *at = entries + (size_t)i * entry_size(kind);
        if (kind == DRAV_TABLE_HA || kind == DRAV_TABLE_HA_SECONDARY) {
            struct ha_entry entry;
            /* Copied into a local struct because a byte pointer into the table carries no promise
               of the struct's alignment. */
            memcpy(&entry, at, sizeof entry);
            ha_fields(&entry);
        } else if (kind == DRAV_TABLE_HD) {
            struct hd_entry entry;
            memcpy(&entry, at, sizeof entry);
            hd_fields(&entry);
        } else {
            /* A kind without a known layout is shown as one run of raw bytes per entry. */
            hex("dravctl.table.entry", at, entry_size(kind));
        }
    }
}

/* ---- one call per request ---------------------------------------------- */

static const uint8_t mac_1[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
/* Like mac_1, the next two have the locally administered bit set and the group bit clear in their
   first octet. All three differ, so an address that lands in the wrong field is visible in the
   record. */
static const uint8_t mac_2[6] = {0x02, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5};
static const uint8_t mac_3[6] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54};
static const uint8_t hd_id[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
/* Set by main() before the first exchange. The records use it as the expected index wherever a
   call was given IFNAME. */
static uint32_t lo_index;

/* The shape shared by the setters that send a single signed word. It lets word() drive a function
   named in the code and one looked up by name in the same way. */
typedef int (*word_setter)(const char *, int32_t);

/* One complete exchange for a request whose payload is a single word. The field is the dissector's
   full name and the key is its short form in the Info column: a mode of 1 adds "mode=1" there and
   ["dravctl.mode", 1] to the fields. */
static void word(const char *call, word_setter setter, uint32_t type, const char *field,
                 const char *key, int32_t value) {
    const char *name = name_of(DRAV_NETLINK_PROTOCOL, type);
    const uint32_t size = drav_wire_shapes[DRAV_WIRE_SHAPE_WORD].size;
    int rc;
    info(name, "%s=%d", key, value);
    begin(call, name, DRAV_NETLINK_PROTOCOL, type, BRIDGE, size, size);
    num(field, value);
    rc = setter(BRIDGE, value);
    begin_reply(rc);
    end("[]");
}

/* An exchange without payload: the length is that of the header alone, and no field follows the
   header's. */
static void header_only(const char *call, int (*request)(const char *), uint32_t type) {
    const char *name = name_of(DRAV_NETLINK_PROTOCOL, type);
    int rc;
    info(name, "");
    begin(call, name, DRAV_NETLINK_PROTOCOL, type, BRIDGE, 0, 0);
    rc = request(BRIDGE);
    begin_reply(rc);
    end("[]");
}

/* Every plain word of the wire description that no call here has sent yet,
 * through the library function that its row names: a new word request is
 * in the capture without code of its own here, under the word that the
 * description gives it: dravctl.WORD, "WORD=". */
static void other_plain_words(void) {
    /* A null name gives a handle on the running program, and lookups through it also search the
       libraries loaded with it. A function linked into the program itself is found only if the
       program exports its symbols. */
    void *program = dlopen(NULL, RTLD_NOW);
    /* Raised by one for each request sent, so the requests of this loop carry different values and
       cannot be taken for one another. */
    int32_t value = 41;
    char field[64];
    size_t i;
    for (i = 0; i < DRAV_WIRE_MESSAGE_COUNT; ++i) {
        const struct drav_wire_message *m = &drav_wire_messages[i];
        word_setter setter;
        void *symbol;
        /* The type is looked up in sent_control last, once the row is known to be on the control
           protocol. As word() marks the type through begin(), a second row with the same type is
           skipped as well. */
        if (m->key == NULL || m->call == NULL || m->protocol != DRAV_NETLINK_PROTOCOL ||
            sent_control[m->type]) {
            continue;
        }
        symbol = program == NULL ? NULL : dlsym(program, m->call);
        if (symbol == NULL) {
            fprintf(stderr, "every_message: the library has no %s (the call of %s)\n", m->call,
                    m->name);
            exit(1);
        }
        /* ISO C defines no conversion from an object pointer to a function pointer, so the bytes
           of the pointer are copied instead of being cast. */
        memcpy(&setter, &symbol, sizeof setter);
        snprintf(field, sizeof field, "dravctl.%s", drav_wire_find_word(m->type)->word);
        word(m->call, setter, m->type, field, drav_wire_find_word(m->type)->word, value++);
    }
}

/* Adapts the unsigned parameter to word_setter. Calling the library function through a pointer of
   a different type would be undefined behaviour. */
static int set_mode(const char *bridge, int32_t mode) {
    return bridgeSetBridgeMode(bridge, (uint32_t)mode);
}

static void couple(void) {
    /* The second name fills its field: it goes out without a zero byte. */
    static const char sixteen[] = "sixteen-chars-ab";
    const char *name = name_of(DRAV_NETLINK_PROTOCOL, DRAV_MSG_SET_COUPLE);
    const uint32_t size = sizeof(struct drav_wire_couple);
    int rc;
    /* The 16 characters appear in full in the Info text although the field has no terminator, so
       whoever reads the field has to stop at its size. */
    info(name, "name_1=\"left\" name_2=\"%s\" value=-9", sixteen);
    begin("bridgeSetCouple", name, DRAV_NETLINK_PROTOCOL, DRAV_MSG_SET_COUPLE, BRIDGE, size, size);
    str("dravctl.name_1", "left");
    str("dravctl.name_2", sixteen);
    num("dravctl.value", -9);
    rc = bridgeSetCouple(BRIDGE, "left", sixteen, -9);
    begin_reply(rc);
    end("[]");
}

static void path_switch(void) {
    /* Bytes beyond the four listed would be zero. The Info text below spells out the same four
       bytes by hand, so the two have to be changed together. */
    static const uint8_t record[DRAV_WIRE_PATH_SWITCH_SIZE] = {0x01, 0x02, 0x03, 0x04};
    const uint32_t word_size = drav_wire_shapes[DRAV_WIRE_SHAPE_WORD].size;
    const char *name = name_of(DRAV_NETLINK_PROTOCOL, DRAV_MSG_PATH_SWITCH);
    int rc;
    int32_t type;
    info(name, "record=01020304");
    begin("bridgeSetPathSwitchParam", name, DRAV_NETLINK_PROTOCOL, DRAV_MSG_PATH_SWITCH, BRIDGE,
          sizeof record, sizeof record);
    hex("dravctl.path_switch", record, sizeof record);
    rc = bridgeSetPathSwitchParam(BRIDGE, record);
    begin_reply(rc);
    end("[]");

    name = name_of(DRAV_NETLINK_PROTOCOL, DRAV_MSG_PATH_SWITCH_END_MARKER_TIMEOUT);
    info(name, "path_switch_advanced=250");
    begin("bridgeSetPathSwitchSwitchEndMarkerTimeout", name, DRAV_NETLINK_PROTOCOL,
          DRAV_MSG_PATH_SWITCH_END_MARKER_TIMEOUT, BRIDGE, word_size, word_size);
    num("dravctl.path_switch_advanced", 250);
    rc = bridgeSetPathSwitchSwitchEndMarkerTimeout(BRIDGE, 250);
    begin_reply(rc);
    end("[]");

    /* Starts one above the first advanced type. Each request sends its own type negated, so a
       value that turns up under the wrong type is noticed, and the negative numbers show that the
       word is read as signed. */
    for (type = DRAV_MSG_PATH_SWITCH_ADVANCED_FIRST + 1; type <= DRAV_MSG_PATH_SWITCH_ADVANCED_LAST;
         ++type) {
        name = name_of(DRAV_NETLINK_PROTOCOL, (uint32_t)type);
        info(name, "path_switch_advanced=%d", -type);
        begin("bridgeSetPathSwitchAdvancedParam", name, DRAV_NETLINK_PROTOCOL, (uint32_t)type,
              BRIDGE, word_size, word_size);
        num("dravctl.path_switch_advanced", -type);
        rc = bridgeSetPathSwitchAdvancedParam(BRIDGE, type, -type);
        begin_reply(rc);
        end("[]");
    }
}

static void event_info_and_snooping(void) {
    static const uint8_t data[5] = {0xde, 0xad, 0xbe, 0xef, 0x42};
    const int32_t event_info = 55;
    const int32_t unknown_info = 56;
    /* Taken from the wire description instead of being fixed here. The UNKNOWN_TYPE name and the
       expert info expected below hold only while the module has no message of this number. */
    const unsigned unknown_type = drav_wire_unknown_type();
    char unknown_name[32];
    const char *snooping = drav_wire_snooping.name;
    int rc;
    /* On protocol 27 the caller's own type: the data is the word's bytes in
     * the host's order. */
    info(snooping, "type=40 length=4");
    begin("bridgeSetEventInfo", snooping, DRAV_NETLINK_PROTOCOL_SNOOPING, 40, BRIDGE,
          sizeof event_info, sizeof event_info);
    num("dravctl.snooping.length", 4);
    /* The bytes are taken from memory, so the text depends on the host: 55 is hex:37000000 on a
       little-endian machine and hex:00000037 on a big-endian one. The same four bytes appear again
       as a number in the next field. */
    hex("dravctl.snooping", &event_info, sizeof event_info);
    num("dravctl.event_info", event_info);
    rc = bridgeSetEventInfo(BRIDGE, event_info, 40, DRAV_NETLINK_PROTOCOL_SNOOPING);
    begin_reply(rc);
    end("[]");

    /* On protocol 25 a type that the module does not know. */
    snprintf(unknown_name, sizeof unknown_name, "UNKNOWN_TYPE_%u", unknown_type);
    info(unknown_name, "");
    begin("bridgeSetEventInfo", unknown_name, DRAV_NETLINK_PROTOCOL, unknown_type, BRIDGE,
          sizeof unknown_info, sizeof unknown_info);
    /* Nothing says how to decode the payload of an unknown type, so the word is expected as raw
       bytes with no named value. */
    hex("dravctl.payload", &unknown_info, sizeof unknown_info);
    rc = bridgeSetEventInfo(BRIDGE, unknown_info, (int32_t)unknown_type, DRAV_NETLINK_PROTOCOL);
    begin_reply(rc);
    end("[\"dravctl.type.unknown\"]");

    info(snooping, "type=30 length=5");
    begin("bridgeSetSnoopingParam", snooping, DRAV_NETLINK_PROTOCOL_SNOOPING, 30, BRIDGE,
          sizeof data, sizeof data);
    hex("dravctl.snooping", data, sizeof data);
    num("dravctl.snooping.length", 5);
    /* Five data bytes are padded to eight, and the three filler bytes are expected to be zero.
       They count in nlmsg_len but not in snooping.length or payload_capacity, which stay at 5. */
    hex("dravctl.padding", "\0\0\0", 3);
    rc = bridgeSetSnoopingParam(BRIDGE, 30, data, sizeof data);
    begin_reply(rc);
    end("[]");

    /* The empty case: a null pointer goes with length 0, and neither a data field nor padding is
       expected. */
    info(snooping, "type=31 length=0");
    begin("bridgeSetSnoopingParam", snooping, DRAV_NETLINK_PROTOCOL_SNOOPING, 31, BRIDGE, 0, 0);
    num("dravctl.snooping.length", 0);
    rc = bridgeSetSnoopingParam(BRIDGE, 31, NULL, 0);
    begin_reply(rc);
    end("[]");
}

typedef int (*if_setter)(const char *, const char *, int32_t);

/* The per-interface record that a request of `type` sends: the interface,
 * the setting's words (a flag as 0 or 1) and zero in every other word. */
static struct if_settings if_record(uint32_t type, const int32_t *values) {
    /* The result is used unchecked, so the type must be one that has an interface setting. The
       values array must hold as many numbers as that setting has fields. */
    const struct drav_wire_if_setting *setting = drav_wire_find_if_setting(type);
    struct if_settings s;
    uint32_t i;
    memset(&s, 0, sizeof s);
    s.if_index = lo_index;
    for (i = 0; i < setting->fields; ++i) {
        /* A flag is reduced to 0 or 1, so 7 is sent as 1, while any other setting goes out
           unchanged. */
        const int32_t sent = setting->flag ? values[i] != 0 : values[i];
        /* The setting's fields are consecutive words of the record, so field i is found by its
           offset. For the group request, values 5 and -6 land in two neighbouring words. */
        memcpy((unsigned char *)&s + DRAV_WIRE_IF_FIELD_OFFSET(setting->first_field + i), &sent,
               sizeof sent);
    }
    return s;
}

static void if_settings_calls(void) {
    /* Setters with one value share a signature and run from this table. The group setter takes two
       values and is handled apart, before the loop. */
    static const struct {
        const char *call;
        uint32_t type;
        if_setter setter;
        int32_t value;
    } rows[] = {
        {"bridgeSetIFBroadcast", DRAV_MSG_SET_IF_BROADCAST, bridgeSetIFBroadcast, 7},
        {"bridgeSetIFType", DRAV_MSG_SET_IF_TYPE, bridgeSetIFType, -8},
        {"bridgeSetIFCompat", DRAV_MSG_SET_IF_COMPAT, bridgeSetIFCompat, 9},
        {"bridgeSetIFClass", DRAV_MSG_SET_IF_CLASS, bridgeSetIFClass, 10},
        {"bridgeSetIFPath", DRAV_MSG_SET_IF_PATH, bridgeSetIFPath, 11},
        {"bridgeSetNeedha", DRAV_MSG_SET_IF_NEEDHA, bridgeSetNeedha, -12},
    };
    static const int32_t groups[2] = {5, -6};
    const uint32_t size = sizeof(struct if_settings);
    const char *name = name_of(DRAV_NETLINK_PROTOCOL, DRAV_MSG_SET_IF_GROUP);
    struct if_settings s = if_record(DRAV_MSG_SET_IF_GROUP, groups);
    size_t i;
    int rc;

    info(name, "if_index=%u group_1=5 group_2=-6", lo_index);
    begin("bridgeSetIFGroup", name, DRAV_NETLINK_PROTOCOL, DRAV_MSG_SET_IF_GROUP, BRIDGE, size,
          size);
    if_fields(&s);
    rc = bridgeSetIFGroup(BRIDGE, IFNAME, groups[0], groups[1]);
    begin_reply(rc);
    end("[]");

    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const struct drav_wire_if_setting *setting = drav_wire_find_if_setting(rows[i].type);
        int32_t sent;
        s = if_record(rows[i].type, &rows[i].value);
        /* The Info text shows the word that goes out, not the argument, so it is read back from
           the record after if_record() may have turned it into 0 or 1. */
        memcpy(&sent, (unsigned char *)&s + DRAV_WIRE_IF_FIELD_OFFSET(setting->first_field),
               sizeof sent);
        name = name_of(DRAV_NETLINK_PROTOCOL, rows[i].type);
        info(name, "if_index=%u %s=%d", lo_index, drav_wire_if_fields[setting->first_field].name,
             sent);
        begin(rows[i].call, name, DRAV_NETLINK_PROTOCOL, rows[i].type, BRIDGE, size, size);
        if_fields(&s);
        /* The library gets the raw value and has to reduce a flag itself; the record matches only
           if both sides apply the same rule. */
        rc = rows[i].setter(BRIDGE, IFNAME, rows[i].value);
        begin_reply(rc);
        end("[]");
    }
}

static void ha_calls(void) {
    const uint32_t size = sizeof(struct ha_entry);
    struct ha_entry entry;
    struct ha_aggr_ifs aggr;
    const char *name;
    int rc;

    memset(&entry, 0, sizeof entry);
    entry.value_a = -2;
    memcpy(entry.addr_1, mac_1, 6);
    memcpy(entry.addr_2, mac_2, 6);
    memcpy(entry.addr_3, mac_3, 6);
    entry.value_b = 65000;
    entry.value_c = 17;
    entry.value_d = -300;
    /* The call is given the interface's name, and the entry is expected to hold its index in the
       first slot, with that slot's value and the remaining slots at zero. */
    entry.if_slots[0].if_index = lo_index;
    entry.value_e = -123456;
    name = name_of(DRAV_NETLINK_PROTOCOL, DRAV_MSG_HA_ADD);
    info(name, "value_a=-2 addr_2=02:a1:b2:c3:d4:e5");
    begin("bridgeAddHATableEntries", name, DRAV_NETLINK_PROTOCOL, DRAV_MSG_HA_ADD, BRIDGE, size,
          size);
    /* An add is shown as a table of one entry, hence the kind and count. The set requests below
       name a set_kind instead. */
    num("dravctl.table.kind", DRAV_TABLE_HA);
    num("dravctl.table.entries", 1);
    ha_fields(&entry);
    rc = bridgeAddHATableEntries(BRIDGE, -2, mac_1, mac_2, mac_3, 65000, 17, IFNAME, -300, -123456);
    begin_reply(rc);
    end("[]");

    /* The set call has no argument for the third address, so that field is expected to be zero.
       value_b and value_c become the 1 and 2 passed below; everything else is kept from the add. */
    memset(entry.addr_3, 0, 6);
    entry.value_b = 1;
    entry.value_c = 2;
    name = name_of(DRAV_NETLINK_PROTOCOL, DRAV_MSG_HA_SET);
    info(ha_set_name("set"), "value_a=-2 addr_2=02:a1:b2:c3:d4:e5");
    begin("bridgeSetHATableEntries", name, DRAV_NETLINK_PROTOCOL, DRAV_MSG_HA_SET, BRIDGE, size,
          size);
    str("dravctl.ha.set_kind", "set");
    ha_fields(&entry);
    rc = bridgeSetHATableEntries(BRIDGE, -2, mac_1, mac_2, 1, 2, IFNAME, -300, -123456);
    begin_reply(rc);
    end("[]");

    /* An aggr over lo and a name that names no interface: its slot stays
     * zero. */
    memset(&aggr, 0, sizeof aggr);
    aggr.if_names[0] = IFNAME;
    aggr.if_names[1] = "nosuchif0";
    aggr.if_values[0] = 200;
    aggr.if_values[1] = 201;
    /* Cleared and built anew, since the aggr call has no arguments for addr_1, value_b and
       value_c, which would otherwise keep the numbers of the set above. */
    memset(&entry, 0, sizeof entry);
    entry.value_a = -2;
    memcpy(entry.addr_2, mac_2, 6);
    entry.value_d = 4;
    entry.value_e = 5;
    entry.if_slots[0].if_index = lo_index;
    /* Only the resolved interface brings its value along. The 201 given for the missing interface
       must not appear, so the second slot is zero in both its index and its value. */
    entry.if_slots[0].if_value = 200;
    entry.entry_flags = DRAV_HA_AGGR_BIT;
    info(ha_set_name("aggr"), "value_a=-2 addr_2=02:a1:b2:c3:d4:e5");
    begin("bridgeSetHATableAggrEntry", name, DRAV_NETLINK_PROTOCOL, DRAV_MSG_HA_SET, BRIDGE, size,
          size);
    str("dravctl.ha.set_kind", "aggr");
    ha_fields(&entry);
    rc = bridgeSetHATableAggrEntry(BRIDGE, -2, mac_2, &aggr, 4, 5);
    begin_reply(rc);
    end("[]");

    /* The toggle sends the caller's entry with the local bit inverted; a
     * reserved bit of the flags goes out as it is. */
    entry.entry_flags = DRAV_HA_AGGR_BIT | 0x01u;
    name = name_of(DRAV_NETLINK_PROTOCOL, DRAV_MSG_HA_TOGGLE_LOCAL);
    info(name, "value_a=-2 addr_2=02:a1:b2:c3:d4:e5");
    begin("bridgeToggleLocalBit", name, DRAV_NETLINK_PROTOCOL, DRAV_MSG_HA_TOGGLE_LOCAL, BRIDGE,
          size, size);
    {
        /* The inversion is done on a copy, so the library still gets the entry with the local bit
           clear. The record expects that bit set, next to the aggr bit and 0x01, which stay as
           they were. */
        struct ha_entry sent = entry;
        sent.entry_flags ^= DRAV_HA_LOCAL_BIT;
        ha_fields(&sent);
    }
    rc = bridgeToggleLocalBit(BRIDGE, &entry);
    begin_reply(rc);
    end("[]");

    word("bridgeSetHATableAgingParams", bridgeSetHATableAgingParams, DRAV_MSG_HA_SET_AGING,
         "dravctl.ha_aging", "ha_aging", 300);
}

static void ha_delete_and_flush(void) {
    struct ha_entry entry;
    int rc;
    memset(&entry, 0, sizeof entry);
    entry.value_a = -2;
    memcpy(entry.addr_2, mac_2, 6);
    entry.value_d = -300;
    entry.value_e = -123456;
    /* The delete call takes no interface, yet the slot's expected index is looked up under this
       name. if_nametoindex() returns 0 when no interface is called that, so the slot is normally
       zero. */
    entry.if_slots[0].if_index = if_nametoindex("0000");
    info(ha_set_name("delete"), "value_a=-2 addr_2=02:a1:b2:c3:d4:e5");
    begin("bridgeDelHATableEntries", name_of(DRAV_NETLINK_PROTOCOL, DRAV_MSG_HA_SET),
          DRAV_NETLINK_PROTOCOL, DRAV_MSG_HA_SET, BRIDGE, sizeof entry, sizeof entry);
    str("dravctl.ha.set_kind", "delete");
    ha_fields(&entry);
    rc = bridgeDelHATableEntries(BRIDGE, -2, mac_2, -300, -123456);
    begin_reply(rc);
    end("[]");

    header_only("bridgeFlushHATable", bridgeFlushHATable, DRAV_MSG_HA_FLUSH);
}

static void hd_calls(void) {
    const uint32_t size = sizeof(struct hd_entry);
    struct hd_entry entry;
    const char *name;
    int rc;
    memset(&entry, 0, sizeof entry);
    memcpy(entry.mac_addr, mac_1, 6);
    memcpy(entry.id, hd_id, 6);
    /* Both interface arguments are lo, so these records cannot tell whether the two indexes were
       swapped. The table entries in fill_entries() use different ones. */
    entry.if_index_1 = lo_index;
    entry.if_index_2 = lo_index;
    entry.entry_value = -77;
    name = name_of(DRAV_NETLINK_PROTOCOL, DRAV_MSG_HD_ADD);
    info(name, "mac_addr=02:11:22:33:44:55");
    begin("bridgeAddHDTableEntries", name, DRAV_NETLINK_PROTOCOL, DRAV_MSG_HD_ADD, BRIDGE, size,
          size);
    num("dravctl.table.kind", DRAV_TABLE_HD);
    num("dravctl.table.entries", 1);
    hd_fields(&entry);
    rc = bridgeAddHDTableEntries(BRIDGE, mac_1, hd_id, IFNAME, IFNAME, -77);
    begin_reply(rc);
    end("[]");

    /* The set call has no value argument, so the field goes back to zero instead of keeping the
       -77 of the add. */
    entry.entry_value = 0;
    name = name_of(DRAV_NETLINK_PROTOCOL, DRAV_MSG_HD_SET);
    info(name, "mac_addr=02:11:22:33:44:55");
    begin("bridgeSetHDTableEntries", name, DRAV_NETLINK_PROTOCOL, DRAV_MSG_HD_SET, BRIDGE, size,
          size);
    hd_fields(&entry);
    rc = bridgeSetHDTableEntries(BRIDGE, mac_1, hd_id, IFNAME, IFNAME);
    begin_reply(rc);
    end("[]");
}

static void hd_deletes_and_flush(void) {
    const uint32_t size = sizeof(struct hd_entry);
    struct hd_entry entry;
    const char *name;
    int rc;
    memset(&entry, 0, sizeof entry);
    /* No HD entry written by this program has this address: the add and set use mac_1, and the
       table load uses mac_2 and a variant of it. The record takes whatever status the delete
       returns. */
    memcpy(entry.mac_addr, mac_3, 6);
    name = name_of(DRAV_NETLINK_PROTOCOL, DRAV_MSG_HD_DEL_BY_MAC);
    info(name, "mac_addr=fe:dc:ba:98:76:54");
    begin("bridgeDelHDTableEntriesByMAC", name, DRAV_NETLINK_PROTOCOL, DRAV_MSG_HD_DEL_BY_MAC,
          BRIDGE, size, size);
    hd_fields(&entry);
    rc = bridgeDelHDTableEntriesByMAC(BRIDGE, mac_3);
    begin_reply(rc);
    end("[]");

    /* Cleared again so that the address of the first delete is not expected in the second, which
       is keyed by id alone. */
    memset(&entry, 0, sizeof entry);
    memcpy(entry.id, hd_id, 6);
    name = name_of(DRAV_NETLINK_PROTOCOL, DRAV_MSG_HD_DEL_BY_ID);
    info(name, "id=10:20:30:40:50:60");
    begin("bridgeDelHDTableEntriesByID", name, DRAV_NETLINK_PROTOCOL, DRAV_MSG_HD_DEL_BY_ID, BRIDGE,
          size, size);
    hd_fields(&entry);
    rc = bridgeDelHDTableEntriesByID(BRIDGE, hd_id);
    begin_reply(rc);
    end("[]");

    header_only("bridgeFlushHDTable", bridgeFlushHDTable, DRAV_MSG_HD_FLUSH);
}

static void fdb_calls(void) {
    /* A name longer than the field: it goes out cut to the field's size,
     * less its terminator. */
    static const char long_name[] = "a-name-of-twenty-chars";
    /* One byte of the field is kept for the terminator. The literal above must have at least this
       many characters, because the memcpy below reads exactly that number from it. */
    const int sent_len = DRAV_WIRE_FDB_NAME_SIZE - 1;
    const char *name = name_of(DRAV_NETLINK_PROTOCOL, DRAV_MSG_FDB_DELETE);
    char sent[DRAV_WIRE_FDB_NAME_SIZE];
    int rc;
    info(name, "port=-3");
    /* Both deletes below use the same message type. This one carries a port alone; the other
       carries a name with its length, so the payload and not the type tells them apart. */
    begin("bridgeDelFdbByPort", name, DRAV_NETLINK_PROTOCOL, DRAV_MSG_FDB_DELETE, BRIDGE,
          DRAV_WIRE_FDB_PORT_SIZE, DRAV_WIRE_FDB_PORT_SIZE);
    num("dravctl.port", -3);
    rc = bridgeDelFdbByPort(BRIDGE, -3);
    begin_reply(rc);
    end("[]");

    memcpy(sent, long_name, (size_t)sent_len);
    sent[sent_len] = '\0';
    info(name, "name=\"%s\"", sent);
    begin("bridgeDelFdbByName", name, DRAV_NETLINK_PROTOCOL, DRAV_MSG_FDB_DELETE, BRIDGE,
          sizeof(struct drav_wire_fdb_name), sizeof(struct drav_wire_fdb_name));
    /* The length counts the characters after the cut and leaves out the terminator. */
    num("dravctl.name_len", sent_len);
    str("dravctl.name", sent);
    rc = bridgeDelFdbByName(BRIDGE, long_name);
    begin_reply(rc);
    end("[]");

    word("bridgeSetDravFdbHoldTime", bridgeSetDravFdbHoldTime, DRAV_MSG_FDB_SET_HOLD_TIME,
         "dravctl.fdb_hold_time", "fdb_hold_time", 600);
}

/* ---- whole tables ------------------------------------------------------ */

/* The Info column's name of a table kind: the kind's name, a number alone
 * for "kind 3", in capitals with "_" for a space ("HA_SECONDARY"). */
static const char *kind_label(uint32_t kind) {
    /* Returned to the caller and overwritten by the next call, so it is used at once, as an
       argument of info(). */
    static char label[32];
    const char *name = drav_wire_table_kinds[kind].name;
    size_t i;
    if (strncmp(name, "kind ", 5) == 0) {
        name += 5;
    }
    /* Stops one short of the buffer to keep room for the terminator, so a longer name is cut to 31
       characters. */
    for (i = 0; name[i] != '\0' && i + 1 < sizeof label; ++i) {
        /* toupper() is undefined for negative values other than EOF, hence the cast through
           unsigned char. */
        label[i] = name[i] == ' ' ? '_' : (char)toupper((unsigned char)name[i]);
    }
    label[i] = '\0';
    return label;
}

/* Fills `count` entries of `kind`, at most two of them, with distinct
 * contents. */
static void fill_entries(uint32_t kind, unsigned char *entries, uint32_t count) {
    if (kind == DRAV_TABLE_HA) {
        /* Two entries are built and count of them are copied out, so a count above two would read
           past the array. */
        struct ha_entry e[2];
        memset(e, 0, sizeof e);
        e[0].value_a = 7;
        memcpy(e[0].addr_1, mac_3, 6);
        memcpy(e[0].addr_2, mac_1, 6);
        memcpy(e[0].addr_3, mac_2, 6);
        e[0].value_b = 3;
        e[0].value_c = 4;
        e[0].value_d = -5;
        e[0].if_slots[0].if_index = lo_index;
        e[0].if_slots[0].if_value = 9;
        /* The second slot stays empty while the third is used. The gap shows that slots are
           reported by position and not packed together. */
        e[0].if_slots[2].if_index = 77;
        e[0].if_slots[2].if_value = 255;
        e[0].value_e = 1 << 30;
        e[0].entry_flags = DRAV_HA_LOCAL_BIT;
        /* The second entry starts as a copy and then differs in value_a, in the last octet of
           addr_2 (0x55 becomes 0x99) and in its flags, so two entries that changed places can be
           told apart. */
        e[1] = e[0];
        e[1].value_a = 8;
        e[1].addr_2[5] = 0x99;
        e[1].entry_flags = DRAV_HA_LOCAL_BIT | DRAV_HA_AGGR_BIT;
        memcpy(entries, e, count * sizeof e[0]);
    } else if (kind == DRAV_TABLE_HD) {
        struct hd_entry e[2];
        memset(e, 0, sizeof e);
        memcpy(e[0].mac_addr, mac_2, 6);
        memcpy(e[0].id, hd_id, 6);
        e[0].if_index_1 = lo_index;
        e[0].if_index_2 = 3;
        e[0].entry_value = 123;
        e[1] = e[0];
        e[1].mac_addr[5] = 0x01;
        e[1].entry_value = -1;
        memcpy(entries, e, count * sizeof e[0]);
    } else {
        uint32_t i;
        /* The pattern runs on across entries instead of restarting, and wraps at 256. For a kind
           numbered 5 the bytes begin 5, 12, 19, and byte 36 is 252 + 5 = 257, stored as 1. */
        for (i = 0; i < count * entry_size(kind); ++i) {
            entries[i] = (unsigned char)(i * 7u + kind);
        }
    }
}

/* One whole-table transfer of `count` entries, in a fresh buffer sized for
 * `room` entries. */
static void transfer(uint32_t kind, int32_t direction, uint32_t count, uint32_t room) {
    /* Table requests take their protocol and both type numbers from the description's row, so a
       kind is exercised without code of its own here. */
    const struct drav_wire_table_kind *t = &drav_wire_table_kinds[kind];
    const uint32_t type = direction == DRAV_TABLE_GET ? t->get_type : t->set_type;
    /* A direction that the kind lacks goes out as DRAV_WIRE_NO_TYPE, which
     * the dissector calls NO_TYPE. */
    const char *name = type == DRAV_WIRE_NO_TYPE ? "NO_TYPE" : name_of(t->protocol, type);
    const uint32_t capacity = room * entry_size(kind);
    /* The payload follows count while the capacity follows room. The size query passes 0 and 4:
       its request is just a header, yet it announces space for four entries. */
    const uint32_t bytes = count * entry_size(kind);
    unsigned char *buf = bridgeAllocTableBuf(capacity, BRIDGE);
    uint32_t entry_count = count;
    int rc;
    if (buf == NULL) {
        fprintf(stderr, "every_message: no table buffer\n");
        exit(1);
    }
    /* A set has to be filled before begin(), because the expected entries are read from this
       buffer and the call comes later. For a read the buffer goes in as it was allocated. */
    if (direction != DRAV_TABLE_GET) {
        fill_entries(kind, buf, count);
    }
    if (type == DRAV_WIRE_NO_TYPE) {
        info(name, "");
    } else if (direction == DRAV_TABLE_GET) {
        info(name, "kind=%s room=%u", kind_label(kind), count);
        /* Set only for a read that has a real type; a direction that the kind lacks is recorded
           with "read" 0. */
        table_read = 1;
    } else {
        info(name, "kind=%s entries=%u", kind_label(kind), count);
    }
    begin(direction == DRAV_TABLE_GET ? "bridgeTableAction get" : "bridgeTableAction set", name,
          t->protocol, type, BRIDGE, bytes, capacity);
    if (type == DRAV_WIRE_NO_TYPE) {
        /* A direction that the kind lacks: nothing is decoded. */
    } else if (direction == DRAV_TABLE_GET) {
        num("dravctl.table.kind", kind);
        num("dravctl.table.room", count);
    } else {
        num("dravctl.table.kind", kind);
        num("dravctl.table.entries", count);
        entry_fields(kind, buf, count);
    }
    /* entry_count goes in as the number of entries offered and may come back changed, which is why
       count is kept apart for the comparisons below. */
    rc = bridgeTableAction(NULL, kind, &entry_count, buf, direction);
    begin_reply(rc);
    if (type != DRAV_WIRE_NO_TYPE && direction == DRAV_TABLE_GET) {
        if (rc == 0) {
            /* The count is the module's word: read no more entries than
             * the buffer was allocated for. */
            uint32_t shown = entry_count;
            if (shown > room) {
                fprintf(stderr,
                        "every_message: %s: the module returned %u entries, the buffer "
                        "holds %u\n",
                        name, entry_count, room);
                shown = room;
            }
            /* The count is reported as it was returned, even when fewer entries are shown. If the
               module answered 6 for a buffer of 4, the record would say 6 and list four entries. */
            num("dravctl.table.entries", entry_count);
            entry_fields(kind, buf, shown);
            snprintf(reply_details, sizeof reply_details, " entries=%u", entry_count);
        } else if (count == 0) {
            /* The module's bytes_required, in entries. */
            num("dravctl.table.needed", entry_count);
            snprintf(reply_details, sizeof reply_details, " needed=%u", entry_count);
        }
    }
    end(type == DRAV_WIRE_NO_TYPE ? "[\"dravctl.type.none\"]" : "[]");
    /* Freed last, since the reply's entries are read straight from this buffer. */
    bridgeFreeTableBuf(buf);
}

static void tables(void) {
    uint32_t kind;
    /* The sets come before the reads, so the tables have been loaded by the time they are read
       back. */
    transfer(DRAV_TABLE_HA, DRAV_TABLE_SET, 2, 2);
    transfer(DRAV_TABLE_HD, DRAV_TABLE_SET, 2, 2);
    transfer(DRAV_TABLE_KIND_5, DRAV_TABLE_SET, 2, 2);
    transfer(DRAV_TABLE_KIND_6, DRAV_TABLE_SET, 2, 2);
    for (kind = 0; kind < DRAV_TABLE_KIND_COUNT; ++kind) {
        if (drav_wire_table_kinds[kind].get_type != DRAV_WIRE_NO_TYPE) {
            /* Four entries of room against the two that were set, so a reply may hold fewer
               entries than the request made room for. */
            transfer(kind, DRAV_TABLE_GET, 4, 4);
        }
    }
    /* A read with a count of 0 asks how many entries there are. */
    transfer(DRAV_TABLE_HA, DRAV_TABLE_GET, 0, 4);
    /* Directions that the kinds lack go out as type 65535. */
    transfer(DRAV_TABLE_FDB, DRAV_TABLE_SET, 1, 1);
    transfer(DRAV_TABLE_KIND_5, DRAV_TABLE_GET, 1, 1);
}

/* ---- frames that no request function makes ----------------------------- */

static void raw_frames(void) {
    /* An array of 32-bit words gives the buffer four-byte alignment and lets the code below
       address it by word. It holds the header and two words of payload. */
    uint32_t frame[(DRAV_HEADER_SIZE + 8) / 4];
    uint32_t status;
    int fd;
    struct sockaddr_nl kernel;

    /* Type 65535 itself, through netlink_msg. */
    bridgeInitBuf(frame, DRAV_HEADER_SIZE, BRIDGE);
    info("NO_TYPE", "");
    begin("netlink_msg 65535", "NO_TYPE", DRAV_NETLINK_PROTOCOL, DRAV_WIRE_NO_TYPE, BRIDGE, 0, 0);
    status = netlink_msg(DRAV_WIRE_NO_TYPE, frame, 0, DRAV_NETLINK_PROTOCOL);
    begin_reply_status(status);
    end("[\"dravctl.type.none\"]");

    /* A mode request with 8 bytes of payload: a length its type does not
     * have. */
    bridgeInitBuf(frame, sizeof frame, BRIDGE);
    /* The first word behind the header, which is the mode. It is still expected to be decoded
       although the length is wrong; the expert info marks the length. */
    frame[DRAV_HEADER_SIZE / 4] = 1;
    info(name_of(DRAV_NETLINK_PROTOCOL, DRAV_MSG_SET_BRIDGE_MODE), "mode=1");
    begin("netlink_msg mode with 8 bytes", name_of(DRAV_NETLINK_PROTOCOL, DRAV_MSG_SET_BRIDGE_MODE),
          DRAV_NETLINK_PROTOCOL, DRAV_MSG_SET_BRIDGE_MODE, BRIDGE, 8, 8);
    num("dravctl.mode", 1);
    status = netlink_msg(DRAV_MSG_SET_BRIDGE_MODE, frame, 8, DRAV_NETLINK_PROTOCOL);
    begin_reply_status(status);
    end("[\"dravctl.length.bad\"]");

    /* A datagram shorter than the header, on a netlink socket of its own. */
    fd = socket(AF_NETLINK, SOCK_RAW, DRAV_NETLINK_PROTOCOL);
    if (fd < 0) {
        perror("every_message: socket");
        exit(1);
    }
    memset(&kernel, 0, sizeof kernel);
    /* The zeroed address leaves the port number at 0, which in netlink means the kernel. */
    kernel.nl_family = AF_NETLINK;
    memset(frame, 0, sizeof frame);
    /* The first word is the length and matches the 20 bytes sent. The rest is zero, so the type
       reads as 0. */
    frame[0] = 20;
    /* Written by hand because begin() lists header fields that a 20-byte frame does not reach. The
       keys and their order repeat those of begin() and have to be kept in step with it. */
    fprintf(out,
            "{\"call\": \"short datagram\", \"protocol\": 25, \"type\": 0, \"read\": 0, "
            "\"info\": \"Request UNKNOWN_TYPE_0, 20 bytes, shorter than the header\", "
            "\"request\": [");
    first_field = 1;
    num("dravctl.nlmsg_len", 20);
    str("dravctl.type", "UNKNOWN_TYPE_0");
    num("dravctl.direction", 0);
    /* Any count but 20 ends the program. No reply is read from this socket, in keeping with the
       "none" in the record. */
    if (sendto(fd, frame, 20, 0, (const struct sockaddr *)&kernel, sizeof kernel) != 20) {
        perror("every_message: sendto");
        exit(1);
    }
    close(fd);
    end_no_reply("[\"dravctl.request.short\", \"dravctl.type.unknown\"]");
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: every_message FILE\n");
        return 2;
    }
    out = fopen(argv[1], "w");
    if (out == NULL) {
        perror("every_message");
        return 1;
    }
    /* Has to come before the first exchange, as the expected records take the index from here. An
       index of 0 means that the interface was not found. */
    lo_index = if_nametoindex(IFNAME);
    if (lo_index == 0) {
        fprintf(stderr, "every_message: no interface %s\n", IFNAME);
        return 1;
    }

    /* Attaching comes first, since the requests that follow address this bridge. */
    header_only("bridgeAttach", bridgeAttach, DRAV_MSG_ATTACH);
    word("bridgeSetBridgeMode", set_mode, DRAV_MSG_SET_BRIDGE_MODE, "dravctl.mode", "mode", 1);
    word("bridgeSetTcpSP", bridgeSetTcpSP, DRAV_MSG_SET_TCPSP, "dravctl.tcp_sp", "tcp_sp", -7);
    word("bridgeSetFollowRE", bridgeSetFollowRE, DRAV_MSG_SET_FOLLOWRE, "dravctl.follow_re",
         "follow_re", 3);
    word("bridgeSetFloodLimit", bridgeSetFloodLimit, DRAV_MSG_SET_FLOOD_LIMIT,
         "dravctl.flood_limit", "flood_limit", 1000);
    couple();
    path_switch();
    event_info_and_snooping();
    if_settings_calls();
    ha_calls();
    hd_calls();
    /* Runs between the calls that add entries and those that delete and flush them, so the reads
       are made before the tables are emptied. */
    tables();
    ha_delete_and_flush();
    hd_deletes_and_flush();
    fdb_calls();
    /* Comes after the calls written out above so that it sends just the words they left over, and
       before the detach so that the bridge is still attached. */
    other_plain_words();
    raw_frames();
    header_only("bridgeDetach", bridgeDetach, DRAV_MSG_DETACH);
    /* A request on a bridge that is no longer attached. */
    word("bridgeSetTcpSP", bridgeSetTcpSP, DRAV_MSG_SET_TCPSP, "dravctl.tcp_sp", "tcp_sp", 8);
    /* Closing writes out what is still buffered, so a full disk can first show here and gives exit
       code 1. A library call that failed does not change the exit code; its record says "failed". */
    return fclose(out) == 0 ? 0 : 1;
}
