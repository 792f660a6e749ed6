-- dravctl.lua: Wireshark and tshark dissector for the control channel of the
-- DRAV bridging module, netlink protocols 25 and 27.
--
-- Captures of netlink traffic (an nlmon interface on the device, or
-- `dravctl-standin --pcap`) have link type LINKTYPE_NETLINK: each packet is a
-- 16-byte cooked pseudo-header followed by the netlink frame in the byte
-- order of the machine that made it. Wireshark's own netlink dissector takes
-- every message type below 16 for the netlink control messages (NOOP, ERROR,
-- DONE, OVERRUN), and ten of the module's types lie there, so this dissector
-- takes over the whole encapsulation: it decodes the frames whose
-- pseudo-header names protocol 25 or 27 and hands every other packet, as it
-- is, to Wireshark's netlink dissector. Where the kernel itself answers on
-- protocol 25 or 27 with a control message, the frame is named for it.
--
-- Load it with `tshark -X lua_script:dravctl.lua` or put it into a Lua
-- plugin folder (`cmake --install` does), not both: Wireshark refuses a
-- second protocol of the same name.

local ARPHRD_NETLINK = 824
local COOKED_HEADER_SIZE = 16
local NLMSGHDR_SIZE = 16
local NLMSGERR_SIZE = 20
local HEADER_SIZE = 52
local BRIDGE_NAME_SIZE = 16
local HA_ENTRY_SIZE = 100
local HD_ENTRY_SIZE = 24
local IF_SETTINGS_SIZE = 36
local COUPLE_SIZE = 36
local FDB_NAME_PAYLOAD_SIZE = 20
local HA_LOCAL_BIT = 0x10
local HA_AGGR_BIT = 0x04
local NO_TYPE = 0xFFFF
-- The first bytes of a frame that say which message it is and whose it is:
-- the header, and the request header inside a netlink error message.
local HEAD_SIZE = HEADER_SIZE + NLMSGHDR_SIZE

local P_CONTROL = 25
local P_SNOOPING = 27

-- Packet types of the pseudo-header. A capture made on the module's side
-- says "to us" for a request and "sent by us" for a reply; the kernel's
-- netlink tap (nlmon, and the stand-in's --pcap) says "to kernel" and "to
-- user space".
local PACKET_HOST = 0
local PACKET_OUTGOING = 4
local PACKET_USER = 6
local PACKET_KERNEL = 7

local REQUEST = 0
local REPLY = 1
local UNKNOWN_DIRECTION = 2

-- ------------------------------------------------------------------------
-- Messages, per protocol and type: a name and the shape of the payload.

local TABLE_KINDS = {
    [0] = { name = "HA", short = "HA", size = HA_ENTRY_SIZE, record = "ha" },
    [1] = { name = "HD", short = "HD", size = HD_ENTRY_SIZE, record = "hd" },
    [2] = { name = "FDB", short = "FDB", size = 16 },
    [3] = { name = "kind 3", short = "3", size = 104 },
    [4] = { name = "kind 4", short = "4", size = 52 },
    [5] = { name = "kind 5", short = "5", size = 2296 },
    [6] = { name = "kind 6", short = "6", size = 88 },
    [7] = { name = "kind 7", short = "7", size = 36 },
    [8] = { name = "HA secondary", short = "HA_SECONDARY", size = HA_ENTRY_SIZE, record = "ha" },
}

-- Shapes: header_only, word, couple, if_setting, ha_entry, hd_entry,
-- table_read, table_write, fdb_delete, path_switch, snooping, no_type.
local function msg(name, shape, extra)
    local m = { name = name, shape = shape }
    for k, v in pairs(extra or {}) do m[k] = v end
    return m
end

local CONTROL_MESSAGES = {
    [1] = msg("SET_BRIDGE_MODE", "word", { field = "mode", key = "mode" }),
    [2] = msg("SET_TCPSP", "word", { field = "tcpsp", key = "tcpsp" }),
    [4] = msg("ATTACH", "header_only"),
    [5] = msg("DETACH", "header_only"),
    [6] = msg("SET_FOLLOWRE", "word", { field = "followre", key = "followre" }),
    [7] = msg("SET_FLOOD_LIMIT", "word", { field = "flood_limit", key = "flood_limit" }),
    [8] = msg("SET_COUPLE", "couple"),
    [9] = msg("GET_TABLE_KIND_7", "table_read", { kind = 7 }),
    [257] = msg("SET_IF_GROUP", "if_setting", { settings = { 2, 3 } }),
    [258] = msg("SET_IF_BROADCAST", "if_setting", { settings = { 4 } }),
    [259] = msg("SET_IF_TYPE", "if_setting", { settings = { 5 } }),
    [260] = msg("SET_IF_COMPAT", "if_setting", { settings = { 6 } }),
    [261] = msg("SET_IF_CLASS", "if_setting", { settings = { 7 } }),
    [262] = msg("SET_IF_PATH", "if_setting", { settings = { 8 } }),
    [263] = msg("SET_IF_NEEDHA", "if_setting", { settings = { 9 } }),
    [512] = msg("HA_GET_TABLE", "table_read", { kind = 0 }),
    [513] = msg("HA_ADD", "table_write", { kind = 0 }),
    [514] = msg("HA_SET", "ha_entry", { set_kind = true }),
    [515] = msg("HA_TOGGLE_LOCAL", "ha_entry"),
    [516] = msg("HA_SET_AGING", "word", { field = "ha_aging", key = "aging" }),
    [517] = msg("HA_FLUSH", "header_only"),
    [518] = msg("HA_GET_TABLE_SECONDARY", "table_read", { kind = 8 }),
    [768] = msg("HD_GET_TABLE", "table_read", { kind = 1 }),
    [769] = msg("HD_ADD", "table_write", { kind = 1 }),
    [770] = msg("HD_SET", "hd_entry"),
    [771] = msg("HD_DEL_BY_MAC", "hd_entry"),
    [772] = msg("HD_DEL_BY_ID", "hd_entry", { by_id = true }),
    [773] = msg("HD_FLUSH", "header_only"),
    [1024] = msg("FDB_GET_TABLE", "table_read", { kind = 2 }),
    [1025] = msg("FDB_SET_HOLD_TIME", "word", { field = "fdb_hold_time", key = "hold_time" }),
    [1026] = msg("FDB_DELETE", "fdb_delete"),
    [1280] = msg("PATH_SWITCH", "path_switch"),
    [1536] = msg("PATH_SWITCH_END_MARKER_TIMEOUT", "word",
        { field = "path_switch_advanced", key = "value" }),
    [1537] = msg("PATH_SWITCH_ADVANCED", "word", { field = "path_switch_advanced", key = "value" }),
    [1538] = msg("PATH_SWITCH_ADVANCED", "word", { field = "path_switch_advanced", key = "value" }),
    [1539] = msg("PATH_SWITCH_ADVANCED", "word", { field = "path_switch_advanced", key = "value" }),
    [NO_TYPE] = msg("NO_TYPE", "no_type"),
}

local SNOOPING_MESSAGES = {
    [13] = msg("SET_TABLE_KIND_5", "table_write", { kind = 5 }),
    [14] = msg("SET_TABLE_KIND_6", "table_write", { kind = 6 }),
    [16] = msg("GET_TABLE_KIND_4", "table_read", { kind = 4 }),
    [17] = msg("GET_TABLE_KIND_3", "table_read", { kind = 3 }),
    [NO_TYPE] = msg("NO_TYPE", "no_type"),
}

local MESSAGES = { [P_CONTROL] = CONTROL_MESSAGES, [P_SNOOPING] = SNOOPING_MESSAGES }

-- On protocol 27 every other type is the caller's own: snooping data or an
-- event-info value.
local SNOOPING = msg("SNOOPING_OR_EVENT_INFO", "snooping")

-- Netlink's own control messages, which only the kernel sends.
local NLMSG_NOOP = 1
local NLMSG_ERROR = 2
local NLMSG_DONE = 3
local NLMSG_OVERRUN = 4
local NLMSG_MIN_TYPE = 16
local CONTROL_NAMES = {
    [NLMSG_NOOP] = "NLMSG_NOOP", [NLMSG_ERROR] = "NLMSG_ERROR", [NLMSG_DONE] = "NLMSG_DONE",
    [NLMSG_OVERRUN] = "NLMSG_OVERRUN",
}

local STATUS_NAMES = {
    [0] = "DRAV_STATUS_SUCCESS",
    [1] = "DRAV_STATUS_NOT_SUPPORTED",
    [2] = "DRAV_STATUS_RESOURCES",
    [3] = "DRAV_STATUS_INVALID_PARAMETER",
    [4] = "DRAV_STATUS_BUFFER_OVERFLOW",
    [5] = "DRAV_STATUS_FAILURE",
    [6] = "DRAV_STATUS_NOT_FOUND",
}
local STATUS_SUCCESS = 0
local STATUS_BUFFER_OVERFLOW = 4
local STATUS_NOT_FOUND = 6

local function status_name(code)
    return STATUS_NAMES[code] or string.format("DRAV_STATUS_UNKNOWN (%u)", code)
end

local kind_names = {}
for k, kind in pairs(TABLE_KINDS) do kind_names[k] = kind.name end

-- ------------------------------------------------------------------------
-- Fields.

-- Loaded a second time (installed, and with -X as well), Wireshark would
-- refuse the protocol with a message that does not say why; this says which
-- copy came first.
local this_file = debug.getinfo(1, "S").source:gsub("^@", "")
if rawget(_G, "dravctl_loaded_from") then
    error(string.format("dravctl.lua is loaded twice, from %s and from %s: load it once, "
        .. "installed or with -X", rawget(_G, "dravctl_loaded_from"), this_file), 0)
end
rawset(_G, "dravctl_loaded_from", this_file)

local dravctl = Proto("dravctl", "DRAV bridging module control")

local NLM_F = {
    { "request", "Request", 0x0001, "NLM_F_REQUEST: a request message" },
    { "multi", "Multipart", 0x0002, "NLM_F_MULTI: part of a multipart message" },
    { "ack", "Ack", 0x0004, "NLM_F_ACK: the sender asks for an acknowledgement" },
    { "echo", "Echo", 0x0008, "NLM_F_ECHO: the sender asks for the request back" },
    { "dump_intr", "Dump interrupted", 0x0010, "NLM_F_DUMP_INTR: the dump was inconsistent" },
    { "dump_filtered", "Dump filtered", 0x0020, "NLM_F_DUMP_FILTERED: the dump was filtered" },
}
local NLM_F_OTHER = 0xFFC0

local f = {
    pkttype = ProtoField.uint16("dravctl.pkttype", "Packet type", base.DEC, {
        [PACKET_HOST] = "To us", [PACKET_OUTGOING] = "Sent by us",
        [PACKET_USER] = "To user space", [PACKET_KERNEL] = "To kernel" }, nil,
        "Packet type of the cooked header: which way the frame went"),
    hatype = ProtoField.uint16("dravctl.hatype", "Link-layer address type", base.DEC,
        { [ARPHRD_NETLINK] = "Netlink" }, nil, "ARPHRD type of the cooked header"),
    protocol = ProtoField.uint16("dravctl.protocol", "Netlink protocol", base.DEC,
        { [P_CONTROL] = "control", [P_SNOOPING] = "snooping" }, nil,
        "Netlink protocol of the socket: 25 control, 27 snooping and table kinds 3 to 6"),
    direction = ProtoField.uint8("dravctl.direction", "Direction", base.DEC, {
        [REQUEST] = "Request (to the module)", [REPLY] = "Reply (from the module)",
        [UNKNOWN_DIRECTION] = "Unknown" }, nil, "Request or reply, told by the packet type"),
    byte_order = ProtoField.string("dravctl.byte_order", "Byte order",
        "Byte order of the frame's numbers, told by its length word"),
    response_in = ProtoField.framenum("dravctl.response_in", "Response in", base.NONE,
        frametype.RESPONSE, nil, "The frame that answers this request"),
    response_to = ProtoField.framenum("dravctl.response_to", "Response to", base.NONE,
        frametype.REQUEST, nil, "The request that this frame answers"),
    time = ProtoField.relative_time("dravctl.time", "Time",
        "Time between the request and this reply, in seconds"),
    truncated = ProtoField.none("dravctl.truncated", "Packet size limited during capture",
        "The capture's snapshot length cut the frame"),

    header = ProtoField.none("dravctl.header", "Header",
        "The 52-byte header that opens every frame: netlink header and module fields"),
    length = ProtoField.uint32("dravctl.length", "Length", base.DEC, nil, nil,
        "nlmsg_len: the frame's length in bytes, header included"),
    type = ProtoField.string("dravctl.type", "Message",
        "Name of the message type on this protocol (UNKNOWN_TYPE_N for a type it lacks)"),
    type_number = ProtoField.uint16("dravctl.type.number", "Type", base.DEC, nil, nil,
        "nlmsg_type: the low 16 bits of the message type"),
    flags = ProtoField.uint16("dravctl.flags", "Flags", base.HEX, nil, nil,
        "nlmsg_flags: netlink flags (the library sends 0)"),
    flags_other = ProtoField.uint16("dravctl.flags.other", "Other flags", base.HEX, nil,
        NLM_F_OTHER, "Flag bits whose meaning depends on the netlink family"),
    seq = ProtoField.uint32("dravctl.seq", "Sequence number", base.DEC, nil, nil,
        "nlmsg_seq: sequence number (the library sends 0)"),
    pid = ProtoField.uint32("dravctl.pid", "Port ID", base.DEC, nil, nil,
        "nlmsg_pid: netlink port id of the requesting socket (the process id)"),
    bridge = ProtoField.string("dravctl.bridge", "Bridge",
        "bridge_name: the bridge that the request is about"),
    payload_capacity = ProtoField.uint32("dravctl.payload_capacity", "Payload capacity", base.DEC,
        nil, nil, "payload_capacity: payload bytes that the frame holds"),
    reserved = ProtoField.uint32("dravctl.reserved", "Reserved", base.HEX, nil, nil,
        "reserved: unused header word"),
    status = ProtoField.uint32("dravctl.status", "Status", base.DEC, STATUS_NAMES, nil,
        "status: the module's answer (replies only)"),
    status_word = ProtoField.uint32("dravctl.status_word", "Status word (unused in a request)",
        base.DEC, nil, nil, "status word of a request: 0, or what an earlier reply left there"),
    bytes_returned = ProtoField.uint32("dravctl.bytes_returned", "Bytes returned", base.DEC, nil,
        nil, "bytes_returned: payload bytes that the module filled in"),
    bytes_required = ProtoField.uint32("dravctl.bytes_required", "Bytes required", base.DEC, nil,
        nil, "bytes_required: payload bytes that the module needs"),

    error = ProtoField.int32("dravctl.error", "Error", base.DEC, nil, nil,
        "Netlink error code: 0 acknowledges, a negative errno refuses"),
    error_request = ProtoField.none("dravctl.error.request", "Request header",
        "The netlink header of the request that the error answers"),
    error_length = ProtoField.uint32("dravctl.error.length", "Length", base.DEC, nil, nil,
        "nlmsg_len of the request that the error answers"),
    error_type_number = ProtoField.uint16("dravctl.error.type.number", "Type", base.DEC, nil, nil,
        "nlmsg_type of the request that the error answers"),
    error_flags = ProtoField.uint16("dravctl.error.flags", "Flags", base.HEX, nil, nil,
        "nlmsg_flags of the request that the error answers"),
    error_seq = ProtoField.uint32("dravctl.error.seq", "Sequence number", base.DEC, nil, nil,
        "nlmsg_seq of the request that the error answers"),
    error_pid = ProtoField.uint32("dravctl.error.pid", "Port ID", base.DEC, nil, nil,
        "nlmsg_pid of the request that the error answers"),

    payload = ProtoField.bytes("dravctl.payload", "Payload", base.NONE,
        "Payload bytes that the message's layout does not account for"),
    padding = ProtoField.bytes("dravctl.padding", "Padding", base.NONE,
        "Bytes that round the frame up to a multiple of 4"),

    mode = ProtoField.uint32("dravctl.mode", "Bridge mode", base.DEC, nil, nil,
        "Bridge mode that SET_BRIDGE_MODE sets (0 or 1)"),
    tcpsp = ProtoField.int32("dravctl.tcpsp", "TcpSP", base.DEC, nil, nil,
        "TcpSP value of the bridge"),
    followre = ProtoField.int32("dravctl.followre", "FollowRE", base.DEC, nil, nil,
        "FollowRE value of the bridge"),
    flood_limit = ProtoField.int32("dravctl.flood_limit", "Flood limit", base.DEC, nil, nil,
        "Flood limit of the bridge"),
    ha_aging = ProtoField.int32("dravctl.ha.aging", "HA aging", base.DEC, nil, nil,
        "Aging parameter of the HA table"),
    fdb_hold_time = ProtoField.int32("dravctl.fdb.hold_time", "FDB hold time", base.DEC, nil, nil,
        "Hold time of the forwarding database"),
    path_switch = ProtoField.bytes("dravctl.path_switch", "Path-switch record", base.NONE,
        "The caller's 4-byte path-switch record, in the order of the caller's memory"),
    path_switch_advanced = ProtoField.int32("dravctl.path_switch_advanced",
        "Advanced path-switch value", base.DEC, nil, nil,
        "Value of an advanced path-switch parameter (types 1536 to 1539)"),

    couple_name_1 = ProtoField.string("dravctl.couple.name_1", "Couple name 1",
        "First name of a couple"),
    couple_name_2 = ProtoField.string("dravctl.couple.name_2", "Couple name 2",
        "Second name of a couple"),
    couple_value = ProtoField.int32("dravctl.couple.value", "Couple value", base.DEC, nil, nil,
        "Value of a couple"),

    fdb_port = ProtoField.int32("dravctl.fdb.port", "Port", base.DEC, nil, nil,
        "Port whose forwarding-database entries are deleted"),
    fdb_name_length = ProtoField.uint32("dravctl.fdb.name_length", "Name length", base.DEC, nil,
        nil, "Length of the name whose forwarding-database entries are deleted"),
    fdb_name = ProtoField.string("dravctl.fdb.name", "Name",
        "Name whose forwarding-database entries are deleted"),

    if_settings = ProtoField.none("dravctl.if", "Interface settings",
        "The per-interface record: the interface and its settings"),
    if_index = ProtoField.uint32("dravctl.if.index", "Interface index", base.DEC, nil, nil,
        "Index of the interface that the setting is for"),
    if_group_1 = ProtoField.int32("dravctl.if.group_1", "Group 1", base.DEC, nil, nil,
        "First group of the interface (SET_IF_GROUP)"),
    if_group_2 = ProtoField.int32("dravctl.if.group_2", "Group 2", base.DEC, nil, nil,
        "Second group of the interface (SET_IF_GROUP)"),
    if_broadcast = ProtoField.uint32("dravctl.if.broadcast", "Broadcast", base.DEC, nil, nil,
        "Broadcast flag of the interface, 0 or 1 (SET_IF_BROADCAST)"),
    if_type = ProtoField.int32("dravctl.if.type", "Interface type", base.DEC, nil, nil,
        "Type of the interface (SET_IF_TYPE)"),
    if_compat = ProtoField.int32("dravctl.if.compat", "Compat", base.DEC, nil, nil,
        "Compat setting of the interface (SET_IF_COMPAT)"),
    if_class = ProtoField.int32("dravctl.if.class", "Class", base.DEC, nil, nil,
        "Class of the interface (SET_IF_CLASS)"),
    if_path = ProtoField.int32("dravctl.if.path", "Path", base.DEC, nil, nil,
        "Path of the interface (SET_IF_PATH)"),
    if_needha = ProtoField.uint32("dravctl.if.needha", "NeedHA", base.DEC, nil, nil,
        "NeedHA flag of the interface, 0 or 1 (SET_IF_NEEDHA)"),

    ha_set_kind = ProtoField.string("dravctl.ha.set_kind", "HA set request",
        "What an HA_SET asks for, told by its entry: set, aggr or delete"),
    ha_entry = ProtoField.none("dravctl.ha.entry", "HA entry",
        "An HA table entry (100 bytes), keyed by value_a and addr_2"),
    ha_value_a = ProtoField.int16("dravctl.ha.value_a", "value_a", base.DEC, nil, nil,
        "value_a: first half of the entry's key"),
    ha_addr_1 = ProtoField.ether("dravctl.ha.addr_1", "addr_1", "addr_1: a 6-byte value"),
    ha_addr_2 = ProtoField.ether("dravctl.ha.addr_2", "addr_2",
        "addr_2: second half of the entry's key"),
    ha_addr_3 = ProtoField.ether("dravctl.ha.addr_3", "addr_3", "addr_3: a 6-byte value"),
    ha_value_b = ProtoField.uint16("dravctl.ha.value_b", "value_b", base.DEC, nil, nil,
        "value_b of the entry"),
    ha_value_c = ProtoField.uint16("dravctl.ha.value_c", "value_c", base.DEC, nil, nil,
        "value_c of the entry"),
    ha_value_d = ProtoField.int16("dravctl.ha.value_d", "value_d", base.DEC, nil, nil,
        "value_d of the entry"),
    ha_reserved_26 = ProtoField.bytes("dravctl.ha.reserved_26", "Reserved", base.NONE,
        "Reserved bytes at entry offset 26"),
    ha_slot = ProtoField.none("dravctl.ha.slot", "Interface slot",
        "One of the entry's three interface slots"),
    ha_if_index = ProtoField.uint32("dravctl.ha.if_index", "Interface index", base.DEC, nil, nil,
        "Interface index of the slot; 0: no interface"),
    ha_if_value = ProtoField.uint32("dravctl.ha.if_value", "Interface value", base.DEC, nil, nil,
        "Value that belongs to the slot's interface"),
    ha_reserved_52 = ProtoField.bytes("dravctl.ha.reserved_52", "Reserved", base.NONE,
        "Reserved bytes at entry offset 52"),
    ha_value_e = ProtoField.int32("dravctl.ha.value_e", "value_e", base.DEC, nil, nil,
        "value_e of the entry"),
    ha_flags = ProtoField.uint8("dravctl.ha.flags", "Entry flags", base.HEX, nil, nil,
        "entry_flags: the local and aggr bits"),
    ha_flags_local = ProtoField.bool("dravctl.ha.flags.local", "Local", 8, nil, HA_LOCAL_BIT,
        "Local bit of the entry"),
    ha_flags_aggr = ProtoField.bool("dravctl.ha.flags.aggr", "Aggr", 8, nil, HA_AGGR_BIT,
        "Aggr bit: the entry aggregates its slots' interfaces"),
    ha_flags_reserved = ProtoField.uint8("dravctl.ha.flags.reserved", "Reserved bits", base.HEX,
        nil, 0xFF - HA_LOCAL_BIT - HA_AGGR_BIT, "Flag bits without a meaning"),
    ha_reserved_89 = ProtoField.bytes("dravctl.ha.reserved_89", "Reserved", base.NONE,
        "Reserved bytes at entry offset 89"),

    hd_entry = ProtoField.none("dravctl.hd.entry", "HD entry",
        "An HD table entry (24 bytes), keyed by mac_addr"),
    hd_mac_addr = ProtoField.ether("dravctl.hd.mac_addr", "MAC address",
        "mac_addr: the entry's key"),
    hd_id = ProtoField.bytes("dravctl.hd.id", "ID", base.COLON, "id: 6-byte id of the entry"),
    hd_if_index_1 = ProtoField.uint32("dravctl.hd.if_index_1", "Interface index 1", base.DEC, nil,
        nil, "First interface of the entry"),
    hd_if_index_2 = ProtoField.uint32("dravctl.hd.if_index_2", "Interface index 2", base.DEC, nil,
        nil, "Second interface of the entry"),
    hd_entry_value = ProtoField.int32("dravctl.hd.entry_value", "Entry value", base.DEC, nil, nil,
        "entry_value of the entry"),

    table_kind = ProtoField.uint32("dravctl.table.kind", "Table kind", base.DEC, kind_names, nil,
        "Table kind of a whole-table transfer, told by the message type"),
    table_entries = ProtoField.uint32("dravctl.table.entries", "Entries", base.DEC, nil, nil,
        "Entries that the frame carries"),
    table_room = ProtoField.uint32("dravctl.table.room", "Room for entries", base.DEC, nil, nil,
        "Entries that a table read has room for"),
    table_needed = ProtoField.uint32("dravctl.table.needed", "Entries needed", base.DEC, nil, nil,
        "Entries that the module has: bytes_required in entries"),
    table_entry = ProtoField.bytes("dravctl.table.entry", "Entry", base.NONE,
        "An entry of a table kind whose layout is the module's"),

    snooping = ProtoField.bytes("dravctl.snooping", "Snooping or event-info data", base.NONE,
        "The caller's data of a protocol-27 type of its own"),
    snooping_type = ProtoField.uint16("dravctl.snooping.type", "Caller's type", base.DEC, nil,
        nil, "The caller's own message type on protocol 27"),
    snooping_length = ProtoField.uint32("dravctl.snooping.length", "Data length", base.DEC, nil,
        nil, "Length of the caller's data, told by payload_capacity"),
    event_info = ProtoField.int32("dravctl.event_info", "As an event-info value", base.DEC, nil,
        nil, "The data read as the event-info request's 4-byte value"),
}
for _, flag in ipairs(NLM_F) do
    f["flags_" .. flag[1]] = ProtoField.bool("dravctl.flags." .. flag[1], flag[2], 16, nil,
        flag[3], flag[4])
end

local fields = {}
for _, field in pairs(f) do fields[#fields + 1] = field end
dravctl.fields = fields

local e = {
    overflow = ProtoExpert.new("dravctl.status.overflow",
        "Table read answered with its size: the reader asks again with room for the entries",
        expert.group.SEQUENCE, expert.severity.CHAT),
    not_found = ProtoExpert.new("dravctl.status.not_found", "Reply status DRAV_STATUS_NOT_FOUND",
        expert.group.RESPONSE_CODE, expert.severity.NOTE),
    failed = ProtoExpert.new("dravctl.status.failed", "Reply status is a failure",
        expert.group.RESPONSE_CODE, expert.severity.WARN),
    length = ProtoExpert.new("dravctl.length.bad", "Frame length does not fit its type",
        expert.group.MALFORMED, expert.severity.ERROR),
    length_mismatch = ProtoExpert.new("dravctl.length.mismatch",
        "nlmsg_len differs from the datagram's length", expert.group.MALFORMED,
        expert.severity.ERROR),
    short_reply = ProtoExpert.new("dravctl.reply.short",
        "Reply shorter than the header: it carries no status", expert.group.MALFORMED,
        expert.severity.ERROR),
    short_request = ProtoExpert.new("dravctl.request.short",
        "Frame shorter than the header: the module drops it", expert.group.MALFORMED,
        expert.severity.ERROR),
    unknown_type = ProtoExpert.new("dravctl.type.unknown",
        "Message type that the module does not know on this protocol",
        expert.group.REQUEST_CODE, expert.severity.NOTE),
    no_type = ProtoExpert.new("dravctl.type.none",
        "Type 65535: a direction that the table kind lacks", expert.group.REQUEST_CODE,
        expert.severity.NOTE),
    netlink_error = ProtoExpert.new("dravctl.error.refused",
        "The kernel refused the request with a netlink error", expert.group.RESPONSE_CODE,
        expert.severity.WARN),
}
dravctl.experts = { e.overflow, e.not_found, e.failed, e.length, e.length_mismatch,
    e.short_reply, e.short_request, e.unknown_type, e.no_type, e.netlink_error }

local netlink = Dissector.get("netlink")
local frame_time = Field.new("frame.time")

-- ------------------------------------------------------------------------
-- The header as bytes: what names the message and pairs it, read the same
-- way from a frame and from the capture file (see the look-ahead below).

local function str_uint(s, offset, size, le)
    local v = 0
    if le then
        for i = offset + size, offset + 1, -1 do v = v * 256 + s:byte(i) end
    else
        for i = offset + 1, offset + size do v = v * 256 + s:byte(i) end
    end
    return v
end

local function str_int32(s, offset, le)
    local v = str_uint(s, offset, 4, le)
    if v >= 0x80000000 then v = v - 0x100000000 end
    return v
end

-- Byte order: nlmsg_len read either way against the datagram's length, as
-- Wireshark's netlink dissector does. When neither reading matches (a cut
-- or altered frame) the smaller one is taken: the wrong reading of a
-- plausible length is a huge number.
local function little_endian(head, reported)
    if #head < 4 then
        return true
    end
    local le = str_uint(head, 0, 4, true)
    local be = str_uint(head, 0, 4, false)
    if le == reported then return true end
    if be == reported then return false end
    return le <= be
end

local function escape(c)
    return string.format("\\x%02x", c:byte())
end

-- A zero-padded name field: the characters up to the first zero byte, a
-- quote, a backslash and any unprintable one as \xNN, as the stand-in's
-- trace shows them.
local function name_of(raw)
    local cut = raw:find("\0", 1, true)
    if cut then raw = raw:sub(1, cut - 1) end
    return (raw:gsub('["\\]', escape):gsub('[^\32-\126]', escape))
end

local function direction_of(pkttype)
    if pkttype == PACKET_HOST or pkttype == PACKET_KERNEL then
        return REQUEST
    elseif pkttype == PACKET_OUTGOING or pkttype == PACKET_USER then
        return REPLY
    end
    return UNKNOWN_DIRECTION
end

-- A netlink error message: an error code from 0 down to -4095, then the
-- header of the request it answers. A module's reply of the same type has
-- the bridge name there, whose first four characters never read as a
-- negative number, and which is all zero when it is empty.
local function looks_like_netlink_error(head, reported, le)
    if reported < NLMSGERR_SIZE + NLMSGHDR_SIZE or #head < NLMSGERR_SIZE + NLMSGHDR_SIZE then
        return false
    end
    local code = str_int32(head, 16, le)
    return code <= 0 and code >= -4095 and str_uint(head, 20, 4, le) >= NLMSGHDR_SIZE
end

-- What a frame is: its message (or the netlink control message, or nothing
-- for an unknown type), its name and what pairs it with its partner.
local function identify(protocol, direction, head, reported)
    local id = { le = little_endian(head, reported), protocol = protocol, direction = direction }
    local le = id.le
    if #head < 6 then
        return id
    end
    local t = str_uint(head, 4, 2, le)
    id.type = t
    id.pair_type = t
    if #head >= NLMSGHDR_SIZE then id.pid = str_uint(head, 12, 4, le) end
    if direction ~= REQUEST and t < NLMSG_MIN_TYPE then
        if t == NLMSG_ERROR and looks_like_netlink_error(head, reported, le) then
            id.control = NLMSG_ERROR
            id.pair_type = str_uint(head, 24, 2, le)
            id.pid = str_uint(head, 32, 4, le)
            if #head >= 52 and reported >= 52 then
                id.bridge = name_of(head:sub(37, 52))
            end
        elseif (t == NLMSG_DONE and reported < HEADER_SIZE)
            or ((t == NLMSG_NOOP or t == NLMSG_OVERRUN) and reported == NLMSGHDR_SIZE) then
            id.control = t
        end
    end
    if id.control then
        id.name = CONTROL_NAMES[id.control]
        return id
    end
    id.message = MESSAGES[protocol][t]
    if id.message == nil and protocol == P_SNOOPING then
        id.message = SNOOPING
    end
    id.name = id.message and id.message.name or string.format("UNKNOWN_TYPE_%u", t)
    if #head >= 32 and reported >= 32 then
        id.bridge = name_of(head:sub(17, 32))
    end
    return id
end

-- ------------------------------------------------------------------------
-- Request and reply. A reply answers the latest unanswered request of its
-- protocol, type and bridge, from its own port id when one of them has it
-- (a process makes one exchange at a time, so an earlier unanswered one of
-- that process will not be answered any more), from any port id otherwise
-- (a module that does not copy the port id into its replies). A reply whose
-- bridge was not captured needs the port id. Types are never crossed.

local MAX_PENDING = 64

local function new_pairing()
    return { pending = {}, peers = {} }
end

local function pair_frame(pairing, number, id)
    if id.pair_type == nil or id.direction == UNKNOWN_DIRECTION then
        return nil
    end
    local key = id.protocol .. "/" .. id.pair_type
    local list = pairing.pending[key]
    if list == nil then
        list = {}
        pairing.pending[key] = list
    end
    if id.direction == REQUEST then
        list[#list + 1] = { number = number, pid = id.pid, bridge = id.bridge }
        if #list > MAX_PENDING then table.remove(list, 1) end
        return nil
    end
    local found
    for i = #list, 1, -1 do
        local r = list[i]
        if (id.bridge == nil or r.bridge == id.bridge) and id.pid ~= nil and r.pid == id.pid then
            found = i
            break
        end
    end
    if found == nil and id.bridge ~= nil then
        for i = #list, 1, -1 do
            if list[i].bridge == id.bridge then
                found = i
                break
            end
        end
    end
    if found == nil then
        return nil
    end
    local request = list[found]
    for i = found, 1, -1 do
        local r = list[i]
        if i == found or (r.pid == request.pid and r.bridge == request.bridge) then
            table.remove(list, i)
        end
    end
    pairing.peers[number] = request.number
    pairing.peers[request.number] = number
    return request.number
end

-- ------------------------------------------------------------------------
-- Look-ahead. In one pass (tshark -r without -2) a request is dissected
-- before its reply is read, so the link from a request to its reply comes
-- from a scan of the capture file named on tshark's command line, with the
-- same pairing as above, made once when the pass begins. A frame takes the
-- scan's link only while it matches the scan's bytes for its number; a
-- compressed file, a pipe or a file that the scan cannot read gets no
-- look-ahead, and a second pass (-2, and the GUI, which always makes one)
-- links from the pass itself.

-- tshark's short options that take an argument; -r is the file.
local ARGUMENT_OPTIONS = "abBcCdeEfFHiIjJKMNoOrRsStTuUwWXyYzA"
local LONG_ARGUMENT_OPTIONS = {
    interface = true, ["snapshot-length"] = true, ["buffer-size"] = true, linktype = true,
    autostop = true, ["ring-buffer"] = true, ["read-filter"] = true,
    ["display-filter"] = true, ["enable-protocol"] = true, ["disable-protocol"] = true,
    ["enable-heuristic"] = true, ["disable-heuristic"] = true, ["log-level"] = true,
    ["log-fatal"] = true, ["log-domains"] = true, ["log-debug"] = true, ["log-noisy"] = true,
    ["log-file"] = true, ["temp-dir"] = true, ["capture-comment"] = true,
    ["export-objects"] = true, ["elastic-mapping-filter"] = true,
}

local function capture_file_name()
    local cmdline = io.open("/proc/self/cmdline", "rb")
    if cmdline == nil then return nil end
    local all = cmdline:read("*a")
    cmdline:close()
    local args = {}
    for arg in all:gmatch("([^%z]*)%z") do args[#args + 1] = arg end
    if #args == 0 or not args[1]:match("tshark[^/]*$") then
        return nil
    end
    local file
    local i = 2
    while i <= #args do
        local arg = args[i]
        if arg == "--" then
            break
        elseif arg:sub(1, 2) == "--" then
            local name, value = arg:match("^%-%-([^=]+)=(.*)$")
            if name == "read-file" then
                file = value
            elseif name == nil then
                name = arg:sub(3)
                if name == "read-file" then
                    file = args[i + 1]
                    i = i + 1
                elseif LONG_ARGUMENT_OPTIONS[name] then
                    i = i + 1
                end
            end
        elseif arg:sub(1, 1) == "-" and #arg > 1 then
            for c = 2, #arg do
                local option = arg:sub(c, c)
                if ARGUMENT_OPTIONS:find(option, 1, true) then
                    local value = arg:sub(c + 1)
                    if value == "" then
                        value = args[i + 1]
                        i = i + 1
                    end
                    if option == "r" then file = value end
                    break
                end
            end
        end
        i = i + 1
    end
    if file == nil or file == "-" then
        return nil
    end
    return file
end

-- Calls visit(number, pkttype, protocol, head, reported) for every netlink
-- packet of a pcap or pcapng file; false when the file is neither or cannot
-- be read as a file.
local function scan_capture(path, visit)
    local file = io.open(path, "rb")
    if file == nil then return false end
    -- A pipe or a device cannot be read twice.
    if file:seek("end") == nil or file:seek("set", 0) == nil then
        file:close()
        return false
    end
    local function packet(number, link, data_at, captured, reported)
        if link ~= 253 or captured < COOKED_HEADER_SIZE then
            file:seek("set", data_at + captured)
            return
        end
        local want = math.min(captured, COOKED_HEADER_SIZE + HEAD_SIZE)
        local bytes = file:read(want)
        if bytes == nil or #bytes < want then return end
        visit(number, str_uint(bytes, 0, 2, false), str_uint(bytes, 2, 2, false),
            str_uint(bytes, 14, 2, false), bytes:sub(COOKED_HEADER_SIZE + 1),
            reported - COOKED_HEADER_SIZE)
        file:seek("set", data_at + captured)
    end
    local magic = file:read(4)
    if magic == nil or #magic < 4 then file:close() return false end
    local m_le = str_uint(magic, 0, 4, true)
    local number = 0
    if m_le == 0xa1b2c3d4 or m_le == 0xa1b23c4d or m_le == 0xd4c3b2a1 or m_le == 0x4d3cb2a1 then
        local le = m_le == 0xa1b2c3d4 or m_le == 0xa1b23c4d
        local rest = file:read(20)
        if rest == nil or #rest < 20 then file:close() return false end
        local link = str_uint(rest, 16, 4, le) % 0x10000
        while true do
            local record = file:read(16)
            if record == nil or #record < 16 then break end
            number = number + 1
            local captured = str_uint(record, 8, 4, le)
            local reported = str_uint(record, 12, 4, le)
            packet(number, link, file:seek(), captured, reported)
        end
    elseif m_le == 0x0a0d0d0a then
        local le = true
        local links = {}
        local at = 0
        while true do
            file:seek("set", at)
            local block = file:read(12)
            if block == nil or #block < 12 then break end
            local kind = str_uint(block, 0, 4, le)
            if kind == 0x0a0d0d0a then
                le = str_uint(block, 8, 4, true) == 0x1a2b3c4d
                links = {}
            end
            local size = str_uint(block, 4, 4, le)
            if size < 12 then break end
            if kind == 1 then
                local body = block:sub(9, 12) .. (file:read(4) or "")
                links[#links + 1] = { link = str_uint(body, 0, 2, le),
                    snap = #body >= 8 and str_uint(body, 4, 4, le) or 0 }
            elseif kind == 6 or kind == 2 then
                number = number + 1
                local more = file:read(16)
                if more == nil or #more < 16 then break end
                local iface, captured, reported
                if kind == 6 then
                    iface = str_uint(block, 8, 4, le)
                    captured = str_uint(more, 8, 4, le)
                    reported = str_uint(more, 12, 4, le)
                else
                    iface = str_uint(block, 8, 2, le)
                    captured = str_uint(more, 8, 4, le)
                    reported = str_uint(more, 12, 4, le)
                end
                local l = links[iface + 1]
                packet(number, l and l.link or -1, at + 28, captured, reported)
            elseif kind == 3 then
                number = number + 1
                local reported = str_uint(block, 8, 4, le)
                local l = links[1]
                local captured = math.min(reported, size - 16)
                if l and l.snap > 0 then captured = math.min(captured, l.snap) end
                packet(number, l and l.link or -1, at + 12, captured, reported)
            elseif kind == 9 then
                number = number + 1
            end
            at = at + size
        end
    else
        file:close()
        return false
    end
    file:close()
    return true
end

-- The scan's links, and the bytes that each frame had in it.
local function look_ahead()
    local path = capture_file_name()
    if path == nil then return nil end
    local pairing = new_pairing()
    local heads = {}
    local ok, readable = pcall(scan_capture, path, function(number, pkttype, hatype, protocol, head,
                                                  reported)
        if hatype ~= ARPHRD_NETLINK or (protocol ~= P_CONTROL and protocol ~= P_SNOOPING) then
            return
        end
        heads[number] = head
        pair_frame(pairing, number, identify(protocol, direction_of(pkttype), head, reported))
    end)
    if not ok or not readable then return nil end
    -- Only a frame with a partner needs its bytes kept.
    local kept = {}
    for number in pairs(pairing.peers) do kept[number] = heads[number] end
    return { peers = pairing.peers, heads = kept }
end

-- ------------------------------------------------------------------------
-- State of a pass over the capture.

local pairing = new_pairing()
local times = {}
local scan = nil
local scanned = false

function dravctl.init()
    pairing = new_pairing()
    times = {}
    scan = nil
    scanned = false
end

-- The partner of frame `number` and, for a reply, its request's time. A
-- frame is paired when a pass first meets it: tshark's second pass (-2)
-- begins with a fresh state too, and every pass meets the frames in order.
local function partner(pinfo, id, head)
    local number = pinfo.number
    if not scanned then
        scanned = true
        scan = look_ahead()
    end
    if times[number] == nil then
        times[number] = frame_time().value
        pair_frame(pairing, number, id)
    end
    local peer = pairing.peers[number]
    if peer == nil and scan ~= nil and id.direction == REQUEST and scan.peers[number] then
        if scan.heads[number] == head then
            peer = scan.peers[number]
        else
            -- Not the file that the scan read: no look-ahead from here on.
            scan = nil
        end
    end
    return peer
end

-- ------------------------------------------------------------------------
-- Decoding helpers. `ctx` carries the frame's tvb (the netlink frame, after
-- the pseudo-header), its byte order and its lengths.

-- Whether bytes [offset, offset + size) were captured.
local function have(ctx, offset, size)
    return offset + size <= ctx.captured and offset + size <= ctx.reported
end

-- Adds an integer field in the frame's byte order.
local function add_int(ctx, tree, field, offset, size)
    local range = ctx.tvb(offset, size)
    if ctx.le then
        return tree:add_le(field, range)
    end
    return tree:add(field, range)
end

local function read_uint(ctx, offset, size)
    local range = ctx.tvb(offset, size)
    return ctx.le and range:le_uint() or range:uint()
end

local function read_int(ctx, offset, size)
    local range = ctx.tvb(offset, size)
    return ctx.le and range:le_int() or range:int()
end

local function add_name(ctx, tree, field, offset, size)
    local value = name_of(ctx.tvb(offset, size):raw())
    return tree:add(field, ctx.tvb(offset, size), value), value
end

local function mac(ctx, offset)
    local b = { ctx.tvb(offset, 6):raw():byte(1, 6) }
    return string.format("%02x:%02x:%02x:%02x:%02x:%02x", b[1], b[2], b[3], b[4], b[5], b[6])
end

-- Marks the frame as cut by the snapshot length, once, as Wireshark does.
local function mark_truncated(ctx)
    if ctx.truncated then return end
    ctx.truncated = true
    ctx.root:add(f.truncated, ctx.whole(0, 0)):set_text(
        "[Packet size limited during capture: DRAVCTL truncated]")
end

local function ha_key(ctx, offset)
    return read_int(ctx, offset, 2), mac(ctx, offset + 8)
end

local function add_ha_entry(ctx, tree, offset, label)
    local item = tree:add(f.ha_entry, ctx.tvb(offset, HA_ENTRY_SIZE))
    local value_a, addr_2 = ha_key(ctx, offset)
    item:set_text(string.format("%s: value_a %d, addr_2 %s", label, value_a, addr_2))
    local t = item
    add_int(ctx, t, f.ha_value_a, offset, 2)
    t:add(f.ha_addr_1, ctx.tvb(offset + 2, 6))
    t:add(f.ha_addr_2, ctx.tvb(offset + 8, 6))
    t:add(f.ha_addr_3, ctx.tvb(offset + 14, 6))
    add_int(ctx, t, f.ha_value_b, offset + 20, 2)
    add_int(ctx, t, f.ha_value_c, offset + 22, 2)
    add_int(ctx, t, f.ha_value_d, offset + 24, 2)
    t:add(f.ha_reserved_26, ctx.tvb(offset + 26, 2))
    for slot = 0, 2 do
        local at = offset + 28 + slot * 8
        local s = t:add(f.ha_slot, ctx.tvb(at, 8))
        s:set_text(string.format("Interface slot %d: index %u, value %u", slot + 1,
            read_uint(ctx, at, 4), read_uint(ctx, at + 4, 4)))
        add_int(ctx, s, f.ha_if_index, at, 4)
        add_int(ctx, s, f.ha_if_value, at + 4, 4)
    end
    t:add(f.ha_reserved_52, ctx.tvb(offset + 52, 32))
    add_int(ctx, t, f.ha_value_e, offset + 84, 4)
    -- One byte on every processor: no byte order to mind.
    local flags = t:add(f.ha_flags, ctx.tvb(offset + 88, 1))
    flags:add(f.ha_flags_local, ctx.tvb(offset + 88, 1))
    flags:add(f.ha_flags_aggr, ctx.tvb(offset + 88, 1))
    flags:add(f.ha_flags_reserved, ctx.tvb(offset + 88, 1))
    t:add(f.ha_reserved_89, ctx.tvb(offset + 89, 11))
    return item
end

local function add_hd_entry(ctx, tree, offset, label)
    local item = tree:add(f.hd_entry, ctx.tvb(offset, HD_ENTRY_SIZE))
    item:set_text(string.format("%s: mac_addr %s", label, mac(ctx, offset)))
    item:add(f.hd_mac_addr, ctx.tvb(offset, 6))
    item:add(f.hd_id, ctx.tvb(offset + 6, 6))
    add_int(ctx, item, f.hd_if_index_1, offset + 12, 4)
    add_int(ctx, item, f.hd_if_index_2, offset + 16, 4)
    add_int(ctx, item, f.hd_entry_value, offset + 20, 4)
    return item
end

local IF_FIELDS = { "if_index", "if_group_1", "if_group_2", "if_broadcast", "if_type",
    "if_compat", "if_class", "if_path", "if_needha" }
local IF_KEYS = { "if_index", "group_1", "group_2", "broadcast", "if_type", "compat",
    "if_class", "path", "needha" }

local function add_if_settings(ctx, tree, offset)
    local t = tree:add(f.if_settings, ctx.tvb(offset, IF_SETTINGS_SIZE))
    for i, name in ipairs(IF_FIELDS) do
        add_int(ctx, t, f[name], offset + (i - 1) * 4, 4)
    end
    return t
end

-- Entries of table kind `kind` from `offset` on: `count` whole ones in the
-- frame, then a partial one of `partial` bytes (0: none). The capture may
-- hold fewer: an entry that it cuts is shown as far as it goes.
local function add_entries(ctx, tree, kind_number, offset, count, partial)
    local kind = TABLE_KINDS[kind_number]
    local total = count + (partial > 0 and 1 or 0)
    for i = 1, total do
        local at = offset + (i - 1) * kind.size
        local size = i <= count and kind.size or partial
        local label = kind.record and string.format("%s entry %d", kind.name, i)
            or string.format("Entry %d", i)
        local available = math.min(size, ctx.captured - at)
        if available <= 0 then
            mark_truncated(ctx)
            break
        end
        if available == kind.size then
            if kind.record == "ha" then
                add_ha_entry(ctx, tree, at, label)
            elseif kind.record == "hd" then
                add_hd_entry(ctx, tree, at, label)
            else
                tree:add(f.table_entry, ctx.tvb(at, kind.size)):set_text(
                    string.format("%s: %d bytes of %s", label, kind.size, kind.name))
            end
        else
            local field = kind.record == "ha" and f.ha_entry or kind.record == "hd" and f.hd_entry
                or f.table_entry
            local item = tree:add(field, ctx.tvb(at, available))
            if available < size then
                item:set_text(string.format("%s (cut by the capture: %d of %d bytes captured)",
                    label, available, size))
                mark_truncated(ctx)
            else
                item:set_text(string.format("%s (partial: %d of %d bytes)", label, size,
                    kind.size))
                item:add_proto_expert_info(e.length, string.format(
                    "Partial entry: %d of the %d bytes of an entry of table kind %s", size,
                    kind.size, kind.name))
            end
        end
        if available < size then break end
    end
end

-- ------------------------------------------------------------------------
-- Payloads by shape. Each returns whether the frame's length fits the
-- shape, adds what it can decode of the captured bytes, and sets
-- ctx.details, the key fields for the Info column.

-- A fixed-size payload: the bytes behind it are shown as they are.
local function expect(ctx, size)
    ctx.decoded = HEADER_SIZE + math.min(size, ctx.payload_len)
    if ctx.payload_len >= size and not have(ctx, HEADER_SIZE, size) then
        mark_truncated(ctx)
    end
    return ctx.payload_len == size
end

-- Whether a fixed-size payload of `size` bytes is there to decode.
local function whole(ctx, size)
    return ctx.payload_len >= size and have(ctx, HEADER_SIZE, size)
end

local payload_decoders = {}

function payload_decoders.header_only(ctx)
    return expect(ctx, 0)
end

function payload_decoders.word(ctx, tree, m)
    if whole(ctx, 4) then
        add_int(ctx, tree, f[m.field], HEADER_SIZE, 4)
        ctx.details = string.format("%s=%d", m.key, read_int(ctx, HEADER_SIZE, 4))
    end
    return expect(ctx, 4)
end

function payload_decoders.path_switch(ctx, tree)
    -- The record's bytes in the order the caller's memory held them.
    if whole(ctx, 4) then
        tree:add(f.path_switch, ctx.tvb(HEADER_SIZE, 4))
        ctx.details = "record=" .. ctx.tvb(HEADER_SIZE, 4):bytes():tohex():lower()
    end
    return expect(ctx, 4)
end

function payload_decoders.couple(ctx, tree)
    if whole(ctx, COUPLE_SIZE) then
        local _, one = add_name(ctx, tree, f.couple_name_1, HEADER_SIZE, BRIDGE_NAME_SIZE)
        local _, two = add_name(ctx, tree, f.couple_name_2, HEADER_SIZE + BRIDGE_NAME_SIZE,
            BRIDGE_NAME_SIZE)
        add_int(ctx, tree, f.couple_value, HEADER_SIZE + 2 * BRIDGE_NAME_SIZE, 4)
        ctx.details = string.format("name_1=\"%s\" name_2=\"%s\" value=%d", one, two,
            read_int(ctx, HEADER_SIZE + 2 * BRIDGE_NAME_SIZE, 4))
    end
    return expect(ctx, COUPLE_SIZE)
end

function payload_decoders.if_setting(ctx, tree, m)
    if whole(ctx, IF_SETTINGS_SIZE) then
        add_if_settings(ctx, tree, HEADER_SIZE)
        local parts = { string.format("if_index=%u", read_uint(ctx, HEADER_SIZE, 4)) }
        for _, i in ipairs(m.settings) do
            parts[#parts + 1] = string.format("%s=%d", IF_KEYS[i],
                read_int(ctx, HEADER_SIZE + (i - 1) * 4, 4))
        end
        ctx.details = table.concat(parts, " ")
    end
    return expect(ctx, IF_SETTINGS_SIZE)
end

-- What an HA set (514) asks for, which only the entry tells: an aggr
-- carries the aggr bit; a delete carries nothing but the key (value_a,
-- addr_2), value_d, value_e and the first slot's interface; any other entry
-- is a set.
local function ha_set_kind(ctx, offset)
    local flags = ctx.tvb(offset + 88, 1):uint()
    if bit32.band(flags, HA_AGGR_BIT) ~= 0 then
        return "aggr"
    end
    local function zero(at, size)
        for i = 0, size - 1 do
            if ctx.tvb(at + i, 1):uint() ~= 0 then return false end
        end
        return true
    end
    if zero(offset + 2, 6) and zero(offset + 14, 10) and zero(offset + 32, 4)
        and zero(offset + 36, 16) and flags == 0 then
        return "delete"
    end
    return "set"
end

local function ha_details(ctx, offset)
    local value_a, addr_2 = ha_key(ctx, offset)
    return string.format("value_a=%d addr_2=%s", value_a, addr_2)
end

function payload_decoders.ha_entry(ctx, tree, m)
    if whole(ctx, HA_ENTRY_SIZE) then
        ctx.details = ha_details(ctx, HEADER_SIZE)
        if m.set_kind then
            ctx.set_kind = ha_set_kind(ctx, HEADER_SIZE)
            tree:add(f.ha_set_kind, ctx.set_kind):set_generated()
        end
        add_ha_entry(ctx, tree, HEADER_SIZE, "HA entry")
    end
    return expect(ctx, HA_ENTRY_SIZE)
end

function payload_decoders.hd_entry(ctx, tree, m)
    if whole(ctx, HD_ENTRY_SIZE) then
        add_hd_entry(ctx, tree, HEADER_SIZE, "HD entry")
        if m.by_id then
            ctx.details = "id=" .. mac(ctx, HEADER_SIZE + 6)
        else
            ctx.details = "mac_addr=" .. mac(ctx, HEADER_SIZE)
        end
    end
    return expect(ctx, HD_ENTRY_SIZE)
end

function payload_decoders.fdb_delete(ctx, tree)
    -- The two deletes share a type: the payload's length tells them apart.
    if ctx.payload_len == 4 then
        if whole(ctx, 4) then
            add_int(ctx, tree, f.fdb_port, HEADER_SIZE, 4)
            ctx.details = string.format("port=%d", read_int(ctx, HEADER_SIZE, 4))
        end
        return expect(ctx, 4)
    end
    if whole(ctx, FDB_NAME_PAYLOAD_SIZE) then
        add_int(ctx, tree, f.fdb_name_length, HEADER_SIZE, 4)
        local _, name = add_name(ctx, tree, f.fdb_name, HEADER_SIZE + 4, 16)
        ctx.details = string.format("name=\"%s\"", name)
    end
    return expect(ctx, FDB_NAME_PAYLOAD_SIZE)
end

local function add_kind(tree, kind_number)
    tree:add(f.table_kind, kind_number):set_generated()
end

function payload_decoders.table_write(ctx, tree, m)
    local kind = TABLE_KINDS[m.kind]
    add_kind(tree, m.kind)
    local count = math.floor(ctx.payload_len / kind.size)
    local partial = ctx.payload_len % kind.size
    tree:add(f.table_entries, count):set_generated()
    add_entries(ctx, tree, m.kind, HEADER_SIZE, count, partial)
    ctx.decoded = ctx.reported
    if count == 1 and partial == 0 and kind.record and have(ctx, HEADER_SIZE, kind.size) then
        ctx.details = kind.record == "ha" and ha_details(ctx, HEADER_SIZE)
            or "mac_addr=" .. mac(ctx, HEADER_SIZE)
    else
        ctx.details = string.format("kind=%s entries=%d", kind.short, count)
    end
    return partial == 0
end

function payload_decoders.table_read(ctx, tree, m)
    local kind = TABLE_KINDS[m.kind]
    add_kind(tree, m.kind)
    local fits = ctx.payload_len % kind.size == 0
    ctx.decoded = HEADER_SIZE
    ctx.rest_label = "Table room"
    if ctx.direction ~= REPLY then
        -- A read sends room for the entries, not entries.
        local room = math.floor(ctx.payload_len / kind.size)
        tree:add(f.table_room, room):set_generated()
        ctx.details = string.format("kind=%s room=%d", kind.short, room)
        return fits
    end
    -- A reply's length is the module's choice; its counts must fit it.
    fits = true
    if ctx.status == STATUS_SUCCESS then
        local returned = ctx.bytes_returned
        local count = math.floor(returned / kind.size)
        tree:add(f.table_entries, count):set_generated()
        ctx.reply_details = string.format("entries=%d", count)
        if returned % kind.size ~= 0 or returned > ctx.payload_len then
            fits = false
            ctx.length_problem = string.format(
                "bytes_returned %u is not a whole number of %d-byte entries within the %d-byte payload",
                returned, kind.size, ctx.payload_len)
        end
        local shown = math.min(returned, ctx.payload_len)
        add_entries(ctx, tree, m.kind, HEADER_SIZE, math.floor(shown / kind.size),
            shown % kind.size)
        ctx.decoded = HEADER_SIZE + shown
    elseif ctx.status == STATUS_BUFFER_OVERFLOW then
        local needed = math.floor(ctx.bytes_required / kind.size)
        tree:add(f.table_needed, needed):set_generated()
        ctx.reply_details = string.format("needed=%d", needed)
    end
    return fits
end

function payload_decoders.snooping(ctx, tree)
    -- The request says how long its data is; the exchange pads the frame
    -- to a multiple of 4 bytes.
    tree:add(f.snooping_type, ctx.type_number):set_generated()
    local data_len = ctx.payload_len
    if ctx.payload_capacity <= ctx.payload_len and ctx.payload_len - ctx.payload_capacity < 4 then
        data_len = ctx.payload_capacity
    end
    tree:add(f.snooping_length, data_len):set_generated()
    local shown = math.min(data_len, ctx.captured - HEADER_SIZE)
    if shown > 0 then
        tree:add(f.snooping, ctx.tvb(HEADER_SIZE, shown))
    end
    if shown < data_len then mark_truncated(ctx) end
    if data_len == 4 and shown == 4 then
        add_int(ctx, tree, f.event_info, HEADER_SIZE, 4):set_generated()
    end
    ctx.details = string.format("type=%u length=%u", ctx.type_number, data_len)
    ctx.decoded = HEADER_SIZE + data_len
    ctx.rest_label = "Padding"
    return true
end

function payload_decoders.no_type(ctx, tree, m, item)
    item:add_proto_expert_info(e.no_type)
    ctx.decoded = HEADER_SIZE
    return true
end

-- ------------------------------------------------------------------------
-- The header.

local function add_flags(ctx, tree, offset)
    local item = add_int(ctx, tree, f.flags, offset, 2)
    for _, flag in ipairs(NLM_F) do
        add_int(ctx, item, f["flags_" .. flag[1]], offset, 2)
    end
    add_int(ctx, item, f.flags_other, offset, 2)
end

-- The netlink header's fields that the capture holds; returns the type item.
local function add_nlmsghdr(ctx, tree, id)
    local type_item
    if have(ctx, 0, 4) then
        local item = add_int(ctx, tree, f.length, 0, 4)
        local nlmsg_len = read_uint(ctx, 0, 4)
        if nlmsg_len ~= ctx.reported then
            item:add_proto_expert_info(e.length_mismatch, string.format(
                "nlmsg_len %u differs from the datagram's %u bytes", nlmsg_len, ctx.reported))
        end
    end
    if have(ctx, 4, 2) then
        type_item = add_int(ctx, tree, f.type_number, 4, 2)
        tree:add(f.type, ctx.tvb(4, 2), id.name):set_hidden()
        if id.control then
            type_item:set_text(string.format("Type: %s (%u), netlink's own", id.name, id.type))
        elseif id.message then
            type_item:set_text(string.format("Type: %s (%u)", id.name, id.type))
        else
            type_item:set_text(string.format("Type: %u, unknown on protocol %d", id.type,
                ctx.protocol))
            type_item:add_proto_expert_info(e.unknown_type)
        end
    end
    if have(ctx, 6, 2) then add_flags(ctx, tree, 6) end
    if have(ctx, 8, 4) then add_int(ctx, tree, f.seq, 8, 4) end
    if have(ctx, 12, 4) then add_int(ctx, tree, f.pid, 12, 4) end
    return type_item
end

-- The module's header fields behind the netlink header.
local function add_module_header(ctx, tree)
    if have(ctx, 16, BRIDGE_NAME_SIZE) then
        add_name(ctx, tree, f.bridge, 16, BRIDGE_NAME_SIZE)
    end
    if have(ctx, 32, 4) then add_int(ctx, tree, f.payload_capacity, 32, 4) end
    if have(ctx, 36, 4) then add_int(ctx, tree, f.reserved, 36, 4) end
    if have(ctx, 40, 4) then
        if ctx.direction == REQUEST then
            add_int(ctx, tree, f.status_word, 40, 4)
        else
            ctx.status = read_uint(ctx, 40, 4)
            ctx.status_item = add_int(ctx, tree, f.status, 40, 4)
            if STATUS_NAMES[ctx.status] == nil then
                ctx.status_item:set_text("Status: " .. status_name(ctx.status))
            end
        end
    end
    if have(ctx, 44, 4) then
        add_int(ctx, tree, f.bytes_returned, 44, 4)
        ctx.bytes_returned = read_uint(ctx, 44, 4)
    end
    if have(ctx, 48, 4) then
        add_int(ctx, tree, f.bytes_required, 48, 4)
        ctx.bytes_required = read_uint(ctx, 48, 4)
    end
end

-- A reply's status, with the severity that it deserves: a table read's
-- overflow is how a reader learns the table's size, a NOT_FOUND is an
-- answer to a lookup; the rest are failures.
local function rate_status(ctx, id)
    local code = ctx.status
    if code == nil or code == STATUS_SUCCESS then return end
    local item = ctx.status_item
    if code == STATUS_BUFFER_OVERFLOW and id.message and id.message.shape == "table_read" then
        item:add_proto_expert_info(e.overflow)
    elseif code == STATUS_NOT_FOUND then
        item:add_proto_expert_info(e.not_found)
    else
        item:add_proto_expert_info(e.failed, "Reply status " .. status_name(code))
    end
end

local function add_netlink_error(ctx, root, header)
    local code = read_int(ctx, 16, 4)
    local item = add_int(ctx, header, f.error, 16, 4)
    if code ~= 0 then
        item:add_proto_expert_info(e.netlink_error, string.format(
            "The kernel refused the request: error %d", code))
    end
    local sub = header:add(f.error_request, ctx.tvb(20, NLMSGHDR_SIZE))
    add_int(ctx, sub, f.error_length, 20, 4)
    local refused = read_uint(ctx, 24, 2)
    local refused_message = MESSAGES[ctx.protocol][refused]
        or (ctx.protocol == P_SNOOPING and SNOOPING) or nil
    local refused_name = refused_message and refused_message.name
        or string.format("UNKNOWN_TYPE_%u", refused)
    add_int(ctx, sub, f.error_type_number, 24, 2):set_text(string.format("Type: %s (%u)",
        refused_name, refused))
    add_int(ctx, sub, f.error_flags, 26, 2)
    add_int(ctx, sub, f.error_seq, 28, 4)
    add_int(ctx, sub, f.error_pid, 32, 4)
    ctx.decoded = NLMSGERR_SIZE + NLMSGHDR_SIZE
    ctx.rest_label = "Payload of the refused request"
    return string.format("%s for %s", code == 0 and "ack" or string.format("error=%d", code),
        refused_name)
end

local function dissect_frame(tvb, pinfo, tree, pkttype, protocol)
    local frame = tvb:len() > COOKED_HEADER_SIZE and tvb(COOKED_HEADER_SIZE):tvb() or nil
    local reported = tvb:reported_len() - COOKED_HEADER_SIZE
    local captured = frame and frame:len() or 0
    local direction = direction_of(pkttype)
    local head = frame and frame(0, math.min(captured, HEAD_SIZE)):raw() or ""
    local id = identify(protocol, direction, head, reported)

    pinfo.cols.protocol = "DRAVCTL"
    local root = tree:add(dravctl, tvb(), "DRAV bridging module control")
    local cooked = root:add(tvb(0, COOKED_HEADER_SIZE), "Cooked header")
    cooked:add(f.pkttype, tvb(0, 2))
    cooked:add(f.hatype, tvb(2, 2))
    cooked:add(f.protocol, tvb(14, 2))
    root:add(f.direction, direction):set_generated()

    local ctx = {
        tvb = frame, whole = tvb, le = id.le, protocol = protocol, direction = direction,
        reported = reported, captured = captured, root = root, type_number = id.type,
        payload_len = reported - HEADER_SIZE,
    }
    if #head >= 4 then
        root:add(f.byte_order, ctx.le and "little-endian" or "big-endian"):set_generated()
    end
    local dir_name = ({ [REQUEST] = "Request", [REPLY] = "Reply" })[direction] or "Frame"

    local peer = partner(pinfo, id, head)
    if peer then
        if direction == REPLY then
            root:add(f.response_to, peer):set_generated()
            local sent = times[peer]
            if sent then
                root:add(f.time, frame_time().value - sent):set_generated()
            end
        else
            root:add(f.response_in, peer):set_generated()
        end
    end

    if frame == nil then
        if reported < HEADER_SIZE then
            root:add_proto_expert_info(direction == REPLY and e.short_reply or e.short_request)
        end
        local info = string.format("%s of %d bytes, none captured", dir_name, reported)
        if reported > 0 then
            mark_truncated(ctx)
            info = info .. " [Packet size limited during capture]"
        end
        pinfo.cols.info = info
        return
    end

    local header_size = HEADER_SIZE
    if id.control == NLMSG_ERROR then
        header_size = NLMSGERR_SIZE + NLMSGHDR_SIZE
    elseif id.control then
        header_size = NLMSGHDR_SIZE
    end
    local header = root:add(f.header, frame(0, math.min(captured, reported, header_size)))
    header:set_text(id.control and "Netlink header" or "Header")
    local type_item = add_nlmsghdr(ctx, header, id) or header
    local what = id.name or "of a type not captured"
    local details
    if id.control == NLMSG_ERROR then
        if have(ctx, 0, header_size) then
            details = add_netlink_error(ctx, root, header)
        end
    elseif id.control then
        ctx.decoded = NLMSGHDR_SIZE
    else
        add_module_header(ctx, header)
    end

    local bridge = id.bridge and string.format(" \"%s\"", id.bridge) or ""
    if captured < math.min(reported, header_size) then
        mark_truncated(ctx)
    end

    if id.control == nil and reported < HEADER_SIZE then
        root:add_proto_expert_info(direction == REPLY and e.short_reply or e.short_request)
        local info = string.format("%s %s%s, %d bytes, shorter than the header", dir_name,
            id.name or "of unknown type", bridge, reported)
        if ctx.truncated then info = info .. " [Packet size limited during capture]" end
        pinfo.cols.info = info
        return
    end

    if id.control == nil and have(ctx, 0, HEADER_SIZE) then
        ctx.payload_capacity = read_uint(ctx, 32, 4)
        rate_status(ctx, id)
        ctx.decoded = HEADER_SIZE
        if id.message then
            local fits = payload_decoders[id.message.shape](ctx, root, id.message, type_item)
            -- A reply names its status; of the payload only what a read
            -- brought back.
            if direction == REQUEST then
                details = ctx.details
                if ctx.set_kind then what = what .. " (" .. ctx.set_kind .. ")" end
            else
                details = ctx.reply_details
            end
            -- A reply may be shorter than its request (a refusal often is):
            -- only a request's length must fit its type, and a table read's
            -- reply its byte counts.
            if not fits and (direction ~= REPLY or id.message.shape == "table_read") then
                type_item:add_proto_expert_info(e.length, ctx.length_problem or string.format(
                    "A %d-byte payload does not fit %s", ctx.payload_len, id.name))
            end
        end
    end
    -- Whatever the payload's shape does not account for, as bytes.
    if ctx.decoded then
        local rest = math.min(ctx.captured, reported) - ctx.decoded
        if rest > 0 then
            local item = root:add(ctx.rest_label == "Padding" and f.padding or f.payload,
                frame(ctx.decoded, rest))
            if ctx.rest_label and ctx.rest_label ~= "Padding" then
                item:set_text(string.format("%s: %d bytes", ctx.rest_label, rest))
            end
        end
        if ctx.captured < reported then mark_truncated(ctx) end
    end

    root:append_text(string.format(", %s %s", dir_name, what))
    local info = string.format("%s %s%s", dir_name, what, bridge)
    if direction ~= REQUEST and id.control == nil then
        if ctx.status ~= nil then
            info = info .. " " .. status_name(ctx.status)
        else
            info = info .. " status not captured"
        end
    end
    if details and details ~= "" then
        info = info .. " " .. details
    end
    if ctx.truncated then
        info = info .. " [Packet size limited during capture]"
    end
    pinfo.cols.info = info
end

function dravctl.dissector(tvb, pinfo, tree)
    if tvb:len() >= COOKED_HEADER_SIZE then
        local hatype = tvb(2, 2):uint()
        local protocol = tvb(14, 2):uint()
        if hatype == ARPHRD_NETLINK and (protocol == P_CONTROL or protocol == P_SNOOPING) then
            dissect_frame(tvb, pinfo, tree, tvb(0, 2):uint(), protocol)
            return tvb:len()
        end
    end
    return netlink:call(tvb, pinfo, tree)
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.NETLINK, dravctl)
