// The ordered map both lookup aids of the registry file things under
// (entry_index.cpp, request_index.cpp): keyed by (handle, id text), found
// with a string_view so that a lookup makes no string, ordered so that the
// ids of a handle that start with a text lie side by side.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ruved::detail {

struct IdKey {
    uint32_t handle;
    std::string id;
};
struct IdView {
    uint32_t handle;
    std::string_view id;
};
struct IdKeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A &a, const B &b) const {
        if (a.handle != b.handle) return a.handle < b.handle;
        return std::string_view(a.id) < std::string_view(b.id);
    }
};

template <typename V>
using IdMap = std::map<IdKey, V, IdKeyLess>;

// The value filed under (handle, id), or null.
template <typename V>
const V *id_find(const IdMap<V> &m, uint32_t handle, std::string_view id) {
    auto it = m.find(IdView{handle, id});
    return it != m.end() ? &it->second : nullptr;
}

// Where (handle, id) is filed, made empty when it is not yet; may throw.
template <typename V>
typename IdMap<V>::iterator id_slot(IdMap<V> &m, uint32_t handle, std::string_view id) {
    auto it = m.find(IdView{handle, id});
    if (it == m.end()) it = m.emplace(IdKey{handle, std::string(id)}, V{}).first;
    return it;
}

// Calls visit(value) for each id of handle that starts with prefix, in
// order, while visit returns true.
template <typename V, typename F>
void id_each_with_prefix(const IdMap<V> &m, uint32_t handle, std::string_view prefix, F visit) {
    for (auto it = m.lower_bound(IdView{handle, prefix});
         it != m.end() && it->first.handle == handle && it->first.id.starts_with(prefix); ++it)
        if (!visit(it->second)) return;
}

}  // namespace ruved::detail
