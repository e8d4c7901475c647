// The executable's resource table: the project's two icons and no cursor.
#include "mx_resources.h"

#include <cerrno>

namespace mx {

namespace {

// 16x16 images in icon file format with one PNG-coded image each: the bytes of the Windows
// build's icon files, which the build writes out as array elements.
const uint8_t kIconT[] = {
#include "mx_icon_t.inc"
};

const uint8_t kIconQ[] = {
#include "mx_icon_q.inc"
};

const Resource kResources[] = {
    {ResourceType::icon, 102, kIconT, sizeof kIconT},
    {ResourceType::icon, 103, kIconQ, sizeof kIconQ},
};

// "#<decimal>" names the numeric id; false for any other name or a value beyond 16 bits.
bool numeric_name(std::string_view name, uint16_t& number) {
    if (name.size() < 2 || name[0] != '#') return false;
    uint32_t value = 0;
    for (char c : name.substr(1)) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 0xFFFF) return false;
    }
    number = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

// Every resource of this table has a numeric id, so a name finds one only as "#<id>".
const Resource* find_resource(ResourceType type, const ResourceId& id) {
    uint16_t number = id.number;
    if (!id.numeric && !numeric_name(id.name, number)) return nullptr;
    for (const Resource& r : kResources) {
        if (r.type == type && r.id == number) return &r;
    }
    return nullptr;
}

uintptr_t load_resource(ResourceType type, const ResourceId& id, int& error) {
    const Resource* r = find_resource(type, id);
    if (!r) {
        error = ENOENT;
        return 0;
    }
    error = 0;
    return reinterpret_cast<uintptr_t>(r->bytes);
}

}  // namespace mx
