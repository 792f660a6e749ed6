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
-- is, to Wireshark's netlink dissector.
--
-- Load it with `tshark -X lua_script:dravctl.lua` or put it into a Lua
-- plugin folder (`cmake --install` does).

local ARPHRD_NETLINK = 824
local COOKED_HEADER_SIZE = 16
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

local P_CONTROL = 25
local P_SNOOPING = 27

-- Packet types of the pseudo-header. A capture made by the module's side
-- (the stand-in) says "to us" for a request and "sent by us" for a reply;
-- the kernel's netlink tap says "to kernel" and "to user space".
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
    [0] = { name = "HA", size = HA_ENTRY_SIZE, record = "ha" },
    [1] = { name = "HD", size = HD_ENTRY_SIZE, record = "hd" },
    [2] = { name = "FDB", size = 16 },
    [3] = { name = "kind 3", size = 104 },
    [4] = { name = "kind 4", size = 52 },
    [5] = { name = "kind 5", size = 2296 },
    [6] = { name = "kind 6", size = 88 },
    [7] = { name = "kind 7", size = 36 },
    [8] = { name = "HA secondary", size = HA_ENTRY_SIZE, record = "ha" },
}

-- Shapes: header_only, word, couple, if_setting, ha_entry, hd_entry,
-- table_read, table_write, fdb_delete, path_switch, snooping, no_type.
local function msg(name, shape, extra)
    local m = { name = name, shape = shape }
    for k, v in pairs(extra or {}) do m[k] = v end
    return m
end

local MESSAGES = {
    [P_CONTROL] = {
        [1] = msg("SET_BRIDGE_MODE", "word", { field = "mode" }),
        [2] = msg("SET_TCPSP", "word", { field = "tcpsp" }),
        [4] = msg("ATTACH", "header_only"),
        [5] = msg("DETACH", "header_only"),
        [6] = msg("SET_FOLLOWRE", "word", { field = "followre" }),
        [7] = msg("SET_FLOOD_LIMIT", "word", { field = "flood_limit" }),
        [8] = msg("SET_COUPLE", "couple"),
        [9] = msg("GET_TABLE_KIND_7", "table_read", { kind = 7 }),
        [257] = msg("SET_IF_GROUP", "if_setting"),
        [258] = msg("SET_IF_BROADCAST", "if_setting"),
        [259] = msg("SET_IF_TYPE", "if_setting"),
        [260] = msg("SET_IF_COMPAT", "if_setting"),
        [261] = msg("SET_IF_CLASS", "if_setting"),
        [262] = msg("SET_IF_PATH", "if_setting"),
        [263] = msg("SET_IF_NEEDHA", "if_setting"),
        [512] = msg("HA_GET_TABLE", "table_read", { kind = 0 }),
        [513] = msg("HA_ADD", "table_write", { kind = 0 }),
        [514] = msg("HA_SET", "ha_entry"),
        [515] = msg("HA_TOGGLE_LOCAL", "ha_entry"),
        [516] = msg("HA_SET_AGING", "word", { field = "ha_aging" }),
        [517] = msg("HA_FLUSH", "header_only"),
        [518] = msg("HA_GET_TABLE_SECONDARY", "table_read", { kind = 8 }),
        [768] = msg("HD_GET_TABLE", "table_read", { kind = 1 }),
        [769] = msg("HD_ADD", "table_write", { kind = 1 }),
        [770] = msg("HD_SET", "hd_entry"),
        [771] = msg("HD_DEL_BY_MAC", "hd_entry"),
        [772] = msg("HD_DEL_BY_ID", "hd_entry"),
        [773] = msg("HD_FLUSH", "header_only"),
        [1024] = msg("FDB_GET_TABLE", "table_read", { kind = 2 }),
        [1025] = msg("FDB_SET_HOLD_TIME", "word", { field = "fdb_hold_time" }),
        [1026] = msg("FDB_DELETE", "fdb_delete"),
        [1280] = msg("PATH_SWITCH", "path_switch"),
        [1536] = msg("PATH_SWITCH_END_MARKER_TIMEOUT", "word", { field = "path_switch_advanced" }),
        [1537] = msg("PATH_SWITCH_ADVANCED", "word", { field = "path_switch_advanced" }),
        [1538] = msg("PATH_SWITCH_ADVANCED", "word", { field = "path_switch_advanced" }),
        [1539] = msg("PATH_SWITCH_ADVANCED", "word", { field = "path_switch_advanced" }),
        [NO_TYPE] = msg("NO_TYPE", "no_type"),
    },
    [P_SNOOPING] = {
        [13] = msg("SET_TABLE_KIND_5", "table_write", { kind = 5 }),
        [14] = msg("SET_TABLE_KIND_6", "table_write", { kind = 6 }),
        [16] = msg("GET_TABLE_KIND_4", "table_read", { kind = 4 }),
        [17] = msg("GET_TABLE_KIND_3", "table_read", { kind = 3 }),
        [NO_TYPE] = msg("NO_TYPE", "no_type"),
    },
}

-- On protocol 27 every other type is the caller's own: snooping data or an
-- event-info value.
local SNOOPING = msg("SNOOPING_OR_EVENT_INFO", "snooping")

local function find_message(protocol, msg_type)
    local m = MESSAGES[protocol][msg_type]
    if m == nil and protocol == P_SNOOPING then
        return SNOOPING
    end
    return m
end

-- The value string of dravctl.type: every name that a type has on either
-- protocol (on protocol 27 the names of its own types are set per frame).
local type_names = {}
for _, types in pairs(MESSAGES) do
    for t, m in pairs(types) do type_names[t] = m.name end
end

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

local kind_names = {}
for k, kind in pairs(TABLE_KINDS) do kind_names[k] = kind.name end

-- ------------------------------------------------------------------------
-- Fields.

local dravctl = Proto("dravctl", "DRAV bridging module control")

local f = {
    pkttype = ProtoField.uint16("dravctl.pkttype", "Packet type", base.DEC, {
        [PACKET_HOST] = "To us", [PACKET_OUTGOING] = "Sent by us",
        [PACKET_USER] = "To user space", [PACKET_KERNEL] = "To kernel" }),
    hatype = ProtoField.uint16("dravctl.hatype", "Link-layer address type", base.DEC,
        { [ARPHRD_NETLINK] = "Netlink" }),
    protocol = ProtoField.uint16("dravctl.protocol", "Netlink protocol", base.DEC,
        { [P_CONTROL] = "control", [P_SNOOPING] = "snooping" }),
    direction = ProtoField.uint8("dravctl.direction", "Direction", base.DEC, {
        [REQUEST] = "Request (to the module)", [REPLY] = "Reply (from the module)",
        [UNKNOWN_DIRECTION] = "Unknown" }),
    byte_order = ProtoField.string("dravctl.byte_order", "Byte order"),
    request_in = ProtoField.framenum("dravctl.request_in", "Request in frame", base.NONE,
        frametype.REQUEST),
    reply_in = ProtoField.framenum("dravctl.reply_in", "Reply in frame", base.NONE,
        frametype.RESPONSE),

    len = ProtoField.uint32("dravctl.len", "Length", base.DEC),
    type = ProtoField.uint16("dravctl.type", "Message type", base.DEC, type_names),
    flags = ProtoField.uint16("dravctl.flags", "Flags", base.HEX),
    seq = ProtoField.uint32("dravctl.seq", "Sequence", base.DEC),
    pid = ProtoField.uint32("dravctl.pid", "Port ID", base.DEC),
    bridge = ProtoField.string("dravctl.bridge", "Bridge"),
    payload_capacity = ProtoField.uint32("dravctl.payload_capacity", "Payload capacity", base.DEC),
    reserved = ProtoField.uint32("dravctl.reserved", "Reserved", base.HEX),
    status = ProtoField.uint32("dravctl.status", "Status", base.DEC, STATUS_NAMES),
    bytes_returned = ProtoField.uint32("dravctl.bytes_returned", "Bytes returned", base.DEC),
    bytes_required = ProtoField.uint32("dravctl.bytes_required", "Bytes required", base.DEC),

    payload = ProtoField.bytes("dravctl.payload", "Payload"),
    padding = ProtoField.bytes("dravctl.padding", "Padding"),

    mode = ProtoField.uint32("dravctl.mode", "Bridge mode", base.DEC),
    tcpsp = ProtoField.int32("dravctl.tcpsp", "TcpSP", base.DEC),
    followre = ProtoField.int32("dravctl.followre", "FollowRE", base.DEC),
    flood_limit = ProtoField.int32("dravctl.flood_limit", "Flood limit", base.DEC),
    ha_aging = ProtoField.int32("dravctl.ha.aging", "HA aging", base.DEC),
    fdb_hold_time = ProtoField.int32("dravctl.fdb.hold_time", "FDB hold time", base.DEC),
    path_switch = ProtoField.bytes("dravctl.path_switch", "Path-switch record"),
    path_switch_advanced = ProtoField.int32("dravctl.path_switch_advanced",
        "Advanced path-switch value", base.DEC),

    couple_name_1 = ProtoField.string("dravctl.couple.name_1", "Couple name 1"),
    couple_name_2 = ProtoField.string("dravctl.couple.name_2", "Couple name 2"),
    couple_value = ProtoField.int32("dravctl.couple.value", "Couple value", base.DEC),

    fdb_port = ProtoField.int32("dravctl.fdb.port", "Port", base.DEC),
    fdb_name_len = ProtoField.uint32("dravctl.fdb.name_len", "Name length", base.DEC),
    fdb_name = ProtoField.string("dravctl.fdb.name", "Name"),

    if_index = ProtoField.uint32("dravctl.if.index", "Interface index", base.DEC),
    if_group_1 = ProtoField.int32("dravctl.if.group_1", "Group 1", base.DEC),
    if_group_2 = ProtoField.int32("dravctl.if.group_2", "Group 2", base.DEC),
    if_broadcast = ProtoField.uint32("dravctl.if.broadcast", "Broadcast", base.DEC),
    if_type = ProtoField.int32("dravctl.if.type", "Interface type", base.DEC),
    if_compat = ProtoField.int32("dravctl.if.compat", "Compat", base.DEC),
    if_class = ProtoField.int32("dravctl.if.class", "Class", base.DEC),
    if_path = ProtoField.int32("dravctl.if.path", "Path", base.DEC),
    if_needha = ProtoField.uint32("dravctl.if.needha", "NeedHA", base.DEC),

    ha_set_kind = ProtoField.string("dravctl.ha.set_kind", "HA set request (told by the entry)"),
    ha_entry = ProtoField.none("dravctl.ha.entry", "HA entry"),
    ha_value_a = ProtoField.int16("dravctl.ha.value_a", "value_a", base.DEC),
    ha_addr_1 = ProtoField.ether("dravctl.ha.addr_1", "addr_1"),
    ha_addr_2 = ProtoField.ether("dravctl.ha.addr_2", "addr_2"),
    ha_addr_3 = ProtoField.ether("dravctl.ha.addr_3", "addr_3"),
    ha_value_b = ProtoField.uint16("dravctl.ha.value_b", "value_b", base.DEC),
    ha_value_c = ProtoField.uint16("dravctl.ha.value_c", "value_c", base.DEC),
    ha_value_d = ProtoField.int16("dravctl.ha.value_d", "value_d", base.DEC),
    ha_reserved_26 = ProtoField.bytes("dravctl.ha.reserved_26", "Reserved"),
    ha_slot = ProtoField.none("dravctl.ha.slot", "Interface slot"),
    ha_if_index = ProtoField.uint32("dravctl.ha.if_index", "Interface index", base.DEC),
    ha_if_value = ProtoField.uint32("dravctl.ha.if_value", "Interface value", base.DEC),
    ha_reserved_52 = ProtoField.bytes("dravctl.ha.reserved_52", "Reserved"),
    ha_value_e = ProtoField.int32("dravctl.ha.value_e", "value_e", base.DEC),
    ha_flags = ProtoField.uint8("dravctl.ha.flags", "Entry flags", base.HEX),
    ha_flags_local = ProtoField.bool("dravctl.ha.flags.local", "Local", 8, nil, HA_LOCAL_BIT),
    ha_flags_aggr = ProtoField.bool("dravctl.ha.flags.aggr", "Aggr", 8, nil, HA_AGGR_BIT),
    ha_flags_reserved = ProtoField.uint8("dravctl.ha.flags.reserved", "Reserved bits", base.HEX,
        nil, 0xFF - HA_LOCAL_BIT - HA_AGGR_BIT),
    ha_reserved_89 = ProtoField.bytes("dravctl.ha.reserved_89", "Reserved"),

    hd_entry = ProtoField.none("dravctl.hd.entry", "HD entry"),
    hd_mac_addr = ProtoField.ether("dravctl.hd.mac_addr", "MAC address"),
    hd_id = ProtoField.bytes("dravctl.hd.id", "ID"),
    hd_if_index_1 = ProtoField.uint32("dravctl.hd.if_index_1", "Interface index 1", base.DEC),
    hd_if_index_2 = ProtoField.uint32("dravctl.hd.if_index_2", "Interface index 2", base.DEC),
    hd_entry_value = ProtoField.int32("dravctl.hd.entry_value", "Entry value", base.DEC),

    table_kind = ProtoField.uint32("dravctl.table.kind", "Table kind", base.DEC, kind_names),
    table_entries = ProtoField.uint32("dravctl.table.entries", "Entries", base.DEC),
    table_room = ProtoField.uint32("dravctl.table.room", "Room for entries", base.DEC),
    table_needed = ProtoField.uint32("dravctl.table.needed", "Entries needed", base.DEC),
    table_entry = ProtoField.bytes("dravctl.table.entry", "Entry"),

    snooping = ProtoField.bytes("dravctl.snooping", "Snooping or event-info data"),
    snooping_len = ProtoField.uint32("dravctl.snooping.length", "Data length", base.DEC),
    event_info = ProtoField.int32("dravctl.event_info", "As an event-info value", base.DEC),
}

local fields = {}
for _, field in pairs(f) do fields[#fields + 1] = field end
dravctl.fields = fields

local e = {
    status = ProtoExpert.new("dravctl.status.failed", "Reply status is not success",
        expert.group.RESPONSE_CODE, expert.severity.WARN),
    length = ProtoExpert.new("dravctl.length.bad", "Frame length does not fit its type",
        expert.group.PROTOCOL, expert.severity.WARN),
    len_mismatch = ProtoExpert.new("dravctl.len.mismatch",
        "nlmsg_len differs from the datagram's length", expert.group.PROTOCOL,
        expert.severity.WARN),
    short_reply = ProtoExpert.new("dravctl.reply.short",
        "Reply shorter than the header: it carries no status", expert.group.PROTOCOL,
        expert.severity.ERROR),
    short_request = ProtoExpert.new("dravctl.request.short",
        "Frame shorter than the header: the module drops it", expert.group.PROTOCOL,
        expert.severity.WARN),
    unknown_type = ProtoExpert.new("dravctl.type.unknown",
        "Message type that the module does not know on this protocol",
        expert.group.REQUEST_CODE, expert.severity.NOTE),
    no_type = ProtoExpert.new("dravctl.type.none",
        "Type 65535: a direction that the table kind lacks", expert.group.REQUEST_CODE,
        expert.severity.NOTE),
    cut = ProtoExpert.new("dravctl.captured.cut",
        "Frame cut by the capture's snapshot length", expert.group.UNDECODED,
        expert.severity.NOTE),
}
dravctl.experts = { e.status, e.length, e.len_mismatch, e.short_reply, e.short_request,
    e.unknown_type, e.no_type, e.cut }

local netlink = Dissector.get("netlink")

-- ------------------------------------------------------------------------
-- Decoding helpers. `ctx` carries the frame's tvb (the netlink frame, after
-- the pseudo-header), its byte order and its lengths.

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

-- A zero-padded name field: the characters up to the first zero byte.
local function add_name(ctx, tree, field, offset, size)
    local raw = ctx.tvb(offset, size):raw()
    local cut = raw:find("\0", 1, true)
    if cut then raw = raw:sub(1, cut - 1) end
    raw = raw:gsub("[^\32-\126]", function(c) return string.format("\\x%02x", c:byte()) end)
    return tree:add(field, ctx.tvb(offset, size), raw), raw
end

local function add_ha_entry(ctx, tree, offset, label)
    local item = tree:add(f.ha_entry, ctx.tvb(offset, HA_ENTRY_SIZE))
    item:set_text(label)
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
end

local function add_hd_entry(ctx, tree, offset, label)
    local item = tree:add(f.hd_entry, ctx.tvb(offset, HD_ENTRY_SIZE))
    item:set_text(label)
    item:add(f.hd_mac_addr, ctx.tvb(offset, 6))
    item:add(f.hd_id, ctx.tvb(offset + 6, 6))
    add_int(ctx, item, f.hd_if_index_1, offset + 12, 4)
    add_int(ctx, item, f.hd_if_index_2, offset + 16, 4)
    add_int(ctx, item, f.hd_entry_value, offset + 20, 4)
end

local IF_FIELDS = { "if_index", "if_group_1", "if_group_2", "if_broadcast", "if_type",
    "if_compat", "if_class", "if_path", "if_needha" }

local function add_if_settings(ctx, tree, offset)
    local t = tree:add(ctx.tvb(offset, IF_SETTINGS_SIZE), "Interface settings")
    for i, name in ipairs(IF_FIELDS) do
        add_int(ctx, t, f[name], offset + (i - 1) * 4, 4)
    end
end

-- Entries of table kind `kind` from `offset` on, `count` of them.
local function add_entries(ctx, tree, kind_number, offset, count)
    local kind = TABLE_KINDS[kind_number]
    for i = 1, count do
        local at = offset + (i - 1) * kind.size
        local label = string.format("Entry %d", i)
        if kind.record == "ha" then
            add_ha_entry(ctx, tree, at, label .. " (HA)")
        elseif kind.record == "hd" then
            add_hd_entry(ctx, tree, at, label .. " (HD)")
        else
            tree:add(f.table_entry, ctx.tvb(at, kind.size)):set_text(
                string.format("%s: %d bytes of %s", label, kind.size, kind.name))
        end
    end
end

-- Whole entries of `size` bytes that the capture holds from `offset` on,
-- of the `wanted` bytes that the frame says are there.
local function captured_entries(ctx, offset, wanted, size)
    local available = ctx.captured - offset
    if available > wanted then available = wanted end
    if available < 0 then available = 0 end
    return math.floor(available / size)
end

-- ------------------------------------------------------------------------
-- Payloads by shape. Each returns whether the frame's length fits the
-- shape, and adds what it can decode of the captured bytes.

-- A fixed-size payload: the bytes behind it are shown as they are.
local function expect(ctx, size)
    ctx.decoded = HEADER_SIZE + math.min(size, ctx.payload_len)
    return ctx.payload_len == size
end

local payload_decoders = {}

function payload_decoders.header_only(ctx)
    return expect(ctx, 0)
end

function payload_decoders.word(ctx, tree, m)
    if ctx.payload_len >= 4 and ctx.captured >= HEADER_SIZE + 4 then
        add_int(ctx, tree, f[m.field], HEADER_SIZE, 4)
    end
    return expect(ctx, 4)
end

function payload_decoders.path_switch(ctx, tree)
    -- The record's bytes in the order the caller's memory held them.
    if ctx.payload_len >= 4 and ctx.captured >= HEADER_SIZE + 4 then
        tree:add(f.path_switch, ctx.tvb(HEADER_SIZE, 4))
    end
    return expect(ctx, 4)
end

function payload_decoders.couple(ctx, tree)
    if ctx.payload_len >= COUPLE_SIZE and ctx.captured >= HEADER_SIZE + COUPLE_SIZE then
        add_name(ctx, tree, f.couple_name_1, HEADER_SIZE, BRIDGE_NAME_SIZE)
        add_name(ctx, tree, f.couple_name_2, HEADER_SIZE + BRIDGE_NAME_SIZE, BRIDGE_NAME_SIZE)
        add_int(ctx, tree, f.couple_value, HEADER_SIZE + 2 * BRIDGE_NAME_SIZE, 4)
    end
    return expect(ctx, COUPLE_SIZE)
end

function payload_decoders.if_setting(ctx, tree)
    if ctx.payload_len >= IF_SETTINGS_SIZE and ctx.captured >= HEADER_SIZE + IF_SETTINGS_SIZE then
        add_if_settings(ctx, tree, HEADER_SIZE)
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

function payload_decoders.ha_entry(ctx, tree, m)
    if ctx.payload_len >= HA_ENTRY_SIZE and ctx.captured >= HEADER_SIZE + HA_ENTRY_SIZE then
        if m.name == "HA_SET" then
            ctx.detail = ha_set_kind(ctx, HEADER_SIZE)
            tree:add(f.ha_set_kind, ctx.detail):set_generated()
        end
        add_ha_entry(ctx, tree, HEADER_SIZE, "HA entry")
    end
    return expect(ctx, HA_ENTRY_SIZE)
end

function payload_decoders.hd_entry(ctx, tree)
    if ctx.payload_len >= HD_ENTRY_SIZE and ctx.captured >= HEADER_SIZE + HD_ENTRY_SIZE then
        add_hd_entry(ctx, tree, HEADER_SIZE, "HD entry")
    end
    return expect(ctx, HD_ENTRY_SIZE)
end

function payload_decoders.fdb_delete(ctx, tree)
    -- The two deletes share a type: the payload's length tells them apart.
    if ctx.payload_len == 4 then
        if ctx.captured >= HEADER_SIZE + 4 then
            add_int(ctx, tree, f.fdb_port, HEADER_SIZE, 4)
        end
        return expect(ctx, 4)
    end
    if ctx.captured >= HEADER_SIZE + FDB_NAME_PAYLOAD_SIZE
        and ctx.payload_len >= FDB_NAME_PAYLOAD_SIZE then
        add_int(ctx, tree, f.fdb_name_len, HEADER_SIZE, 4)
        add_name(ctx, tree, f.fdb_name, HEADER_SIZE + 4, 16)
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
    tree:add(f.table_entries, count):set_generated()
    add_entries(ctx, tree, m.kind, HEADER_SIZE,
        captured_entries(ctx, HEADER_SIZE, ctx.payload_len, kind.size))
    ctx.decoded = HEADER_SIZE + count * kind.size
    ctx.rest_label = "Bytes behind the last whole entry"
    return ctx.payload_len % kind.size == 0
end

function payload_decoders.table_read(ctx, tree, m)
    local kind = TABLE_KINDS[m.kind]
    add_kind(tree, m.kind)
    local fits = ctx.payload_len % kind.size == 0
    ctx.decoded = HEADER_SIZE
    ctx.rest_label = "Table room"
    if ctx.direction ~= REPLY then
        -- A read sends room for the entries, not entries.
        tree:add(f.table_room, math.floor(ctx.payload_len / kind.size)):set_generated()
        return fits
    end
    -- A reply's length is the module's choice; its counts must fit it.
    fits = true
    if ctx.status == STATUS_SUCCESS then
        local returned = ctx.bytes_returned
        tree:add(f.table_entries, math.floor(returned / kind.size)):set_generated()
        if returned % kind.size ~= 0 or returned > ctx.payload_len then
            fits = false
        end
        local entries = math.floor(math.min(returned, ctx.payload_len) / kind.size)
        add_entries(ctx, tree, m.kind, HEADER_SIZE,
            captured_entries(ctx, HEADER_SIZE, returned, kind.size))
        ctx.decoded = HEADER_SIZE + entries * kind.size
    elseif ctx.status == STATUS_BUFFER_OVERFLOW then
        tree:add(f.table_needed, math.floor(ctx.bytes_required / kind.size)):set_generated()
    end
    return fits
end

function payload_decoders.snooping(ctx, tree)
    -- The request says how long its data is; the exchange pads the frame
    -- to a multiple of 4 bytes.
    local data_len = ctx.payload_len
    if ctx.payload_capacity <= ctx.payload_len and ctx.payload_len - ctx.payload_capacity < 4 then
        data_len = ctx.payload_capacity
    end
    tree:add(f.snooping_len, data_len):set_generated()
    local shown = math.min(data_len, ctx.captured - HEADER_SIZE)
    if shown > 0 then
        tree:add(f.snooping, ctx.tvb(HEADER_SIZE, shown))
    end
    if data_len == 4 and shown == 4 then
        add_int(ctx, tree, f.event_info, HEADER_SIZE, 4):set_generated()
    end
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
-- Byte order: nlmsg_len read either way against the datagram's length, as
-- Wireshark's netlink dissector does. When neither reading matches (a cut
-- or altered frame) the smaller one is taken: the wrong reading of a
-- plausible length is a huge number.
local function little_endian(tvb, reported)
    if tvb == nil or tvb:len() < 4 then
        return true
    end
    local le = tvb(0, 4):le_uint()
    local be = tvb(0, 4):uint()
    if le == reported then return true end
    if be == reported then return false end
    return le <= be
end

-- Request and reply of one exchange, matched in the order of the capture:
-- by protocol and port id, or by protocol alone for a reply whose port id
-- is not its request's.
local pending = {}
local peers = {}

local function match(pinfo, ctx)
    if not pinfo.visited then
        local key = ctx.protocol .. "/" .. ctx.pid
        if ctx.direction == REQUEST then
            pending[key] = pinfo.number
            pending[ctx.protocol] = pinfo.number
        elseif ctx.direction == REPLY then
            local request = pending[key] or pending[ctx.protocol]
            if request and peers[request] == nil then
                peers[pinfo.number] = request
                peers[request] = pinfo.number
            end
            pending[key] = nil
            if pending[ctx.protocol] == request then
                pending[ctx.protocol] = nil
            end
        end
    end
    return peers[pinfo.number]
end

local function dissect_frame(tvb, pinfo, tree, pkttype, protocol)
    local frame = tvb:len() > COOKED_HEADER_SIZE and tvb(COOKED_HEADER_SIZE):tvb() or nil
    local reported = tvb:reported_len() - COOKED_HEADER_SIZE
    local direction = UNKNOWN_DIRECTION
    if pkttype == PACKET_HOST or pkttype == PACKET_KERNEL then
        direction = REQUEST
    elseif pkttype == PACKET_OUTGOING or pkttype == PACKET_USER then
        direction = REPLY
    end

    pinfo.cols.protocol = "DRAVCTL"
    local root = tree:add(dravctl, tvb(), "DRAV bridging module control")
    local cooked = root:add(tvb(0, COOKED_HEADER_SIZE), "Cooked header")
    cooked:add(f.pkttype, tvb(0, 2))
    cooked:add(f.hatype, tvb(2, 2))
    cooked:add(f.protocol, tvb(14, 2))
    root:add(f.direction, direction):set_generated()

    local ctx = {
        tvb = frame, le = little_endian(frame, reported), protocol = protocol,
        direction = direction, reported = reported, captured = frame and frame:len() or 0,
    }
    root:add(f.byte_order, ctx.le and "little-endian" or "big-endian"):set_generated()
    local dir_name = ({ [REQUEST] = "Request", [REPLY] = "Reply" })[direction] or "Frame"

    if reported < HEADER_SIZE then
        if ctx.captured >= 4 then add_int(ctx, root, f.len, 0, 4) end
        if ctx.captured >= 6 then add_int(ctx, root, f.type, 4, 2) end
        if ctx.captured > 0 then root:add(f.payload, frame()) end
        if direction == REPLY then
            root:add_proto_expert_info(e.short_reply)
        else
            root:add_proto_expert_info(e.short_request)
        end
        pinfo.cols.info = string.format("%s of %d bytes, shorter than the header", dir_name,
            reported)
        return
    end
    if ctx.captured < HEADER_SIZE then
        root:add_proto_expert_info(e.cut)
        pinfo.cols.info = dir_name .. ", cut before the end of its header"
        return
    end

    local nlmsg_len = read_uint(ctx, 0, 4)
    local msg_type = read_uint(ctx, 4, 2)
    ctx.pid = read_uint(ctx, 12, 4)
    ctx.payload_capacity = read_uint(ctx, 32, 4)
    ctx.status = read_uint(ctx, 40, 4)
    ctx.bytes_returned = read_uint(ctx, 44, 4)
    ctx.bytes_required = read_uint(ctx, 48, 4)
    ctx.payload_len = reported - HEADER_SIZE
    local m = find_message(protocol, msg_type)
    local name = m and m.name or "UNKNOWN"

    local peer = match(pinfo, ctx)
    if peer then
        root:add(direction == REPLY and f.request_in or f.reply_in, peer):set_generated()
    end

    local len_item = add_int(ctx, root, f.len, 0, 4)
    if nlmsg_len ~= reported then
        len_item:add_proto_expert_info(e.len_mismatch, string.format(
            "nlmsg_len %u differs from the datagram's %u bytes", nlmsg_len, reported))
    end
    local type_item = add_int(ctx, root, f.type, 4, 2)
    if m then
        type_item:set_text(string.format("Message type: %s (%u)", name, msg_type))
    else
        type_item:set_text(string.format("Message type: %u (unknown on protocol %d)", msg_type,
            protocol))
        type_item:add_proto_expert_info(e.unknown_type)
    end
    add_int(ctx, root, f.flags, 6, 2)
    add_int(ctx, root, f.seq, 8, 4)
    add_int(ctx, root, f.pid, 12, 4)
    local _, bridge = add_name(ctx, root, f.bridge, 16, BRIDGE_NAME_SIZE)
    add_int(ctx, root, f.payload_capacity, 32, 4)
    add_int(ctx, root, f.reserved, 36, 4)
    local status_item = add_int(ctx, root, f.status, 40, 4)
    add_int(ctx, root, f.bytes_returned, 44, 4)
    add_int(ctx, root, f.bytes_required, 48, 4)

    local status_name = STATUS_NAMES[ctx.status] or string.format("status %u", ctx.status)
    if direction == REPLY and ctx.status ~= STATUS_SUCCESS then
        status_item:add_proto_expert_info(e.status, "Reply status " .. status_name)
    end

    ctx.decoded = HEADER_SIZE
    if m then
        local fits = payload_decoders[m.shape](ctx, root, m, type_item)
        -- A reply may be shorter than its request (a refusal often is):
        -- only a request's length must fit its type, and a table read's
        -- reply its byte counts.
        if not fits and (direction ~= REPLY or m.shape == "table_read") then
            type_item:add_proto_expert_info(e.length, string.format(
                "A %d-byte payload does not fit %s", ctx.payload_len, name))
        end
    end
    -- Whatever the payload's shape does not account for, as bytes.
    local rest = math.min(ctx.captured, reported) - ctx.decoded
    if rest > 0 then
        local item = root:add(ctx.rest_label == "Padding" and f.padding or f.payload,
            frame(ctx.decoded, rest))
        if ctx.rest_label and ctx.rest_label ~= "Padding" then
            item:set_text(string.format("%s: %d bytes", ctx.rest_label, rest))
        end
    end
    if ctx.captured < reported then
        root:add_proto_expert_info(e.cut, string.format(
            "Frame cut by the capture: %d of %d bytes captured", ctx.captured, reported))
    end

    local shown = ctx.detail and string.format("%s (%s)", name, ctx.detail) or name
    root:append_text(string.format(", %s %s", dir_name, shown))
    local info = string.format("%s %s, bridge \"%s\"", dir_name, shown, bridge)
    if direction == REPLY then
        info = info .. ", " .. status_name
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

function dravctl.init()
    pending = {}
    peers = {}
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.NETLINK, dravctl)
