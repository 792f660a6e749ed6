"""One packet of tshark's PDML output, as the dissector's tests read it."""


class Packet:
    """One packet of a PDML decode: its dravctl fields in document order as
    (name, show, showname), its expert infos with their severities and
    groups, and its other protocols' fields."""

    def __init__(self, element):
        self.fields = []
        self.experts = {}
        self.expert_groups = {}
        self.others = []
        for proto in element.findall("proto"):
            name = proto.get("name")
            if name == "dravctl":
                self._walk(proto, self.fields)
            elif name not in ("geninfo", "frame", "fake-field-wrapper"):
                self._walk(proto, self.others)

    def _walk(self, node, out):
        for field in node.findall("field"):
            name = field.get("name")
            if name == "_ws.expert":
                found = [c.get("name") for c in field.findall("field")
                         if c.get("name", "").startswith("dravctl.")]
                children = {c.get("name"): int(c.get("show")) for c in field.findall("field")
                            if c.get("name") in ("_ws.expert.severity", "_ws.expert.group")}
                for expert in found:
                    self.experts.setdefault(expert, set()).add(
                        children.get("_ws.expert.severity"))
                    self.expert_groups.setdefault(expert, set()).add(
                        children.get("_ws.expert.group"))
                continue
            out.append((name, field.get("show"), field.get("showname")))
            self._walk(field, out)

    def values(self, name):
        return [show for key, show, _ in self.fields if key == name]

    def shownames(self, name):
        return [showname for key, _, showname in self.fields if key == name]

