// The launcher's own resources, looked up by type and by a numeric id or a name: on Windows the
// executable's icon resources, loaded by the system; elsewhere a small table of images built
// into the executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mx {

enum class ResourceType { icon, cursor };

// A resource id: a 16-bit number, or a name (a name "#<decimal>" stands for that number; the
// table holds numbered resources only).
struct ResourceId {
    bool numeric = true;
    uint16_t number = 0;
    std::string_view name;
};

struct Resource {
    ResourceType type;
    uint16_t id;
    const uint8_t* bytes;  // the image, in icon file format
    size_t size;
};

// The resource of that type and id in the built-in table, or nullptr (not on Windows).
const Resource* find_resource(ResourceType type, const ResourceId& id);

// A non-zero handle for the resource (the same for every load of it), or 0 with an errno-style
// code in `error` (ENOENT for a resource the executable does not carry); on Windows the
// system's error number (GetLastError).
uintptr_t load_resource(ResourceType type, const ResourceId& id, int& error);

}  // namespace mx
