// The registry stand-in's contents in memory: a tree of keys per root, each key
// with its values in the order they were first set and its subkeys by name.
// REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ data is held as Windows holds it,
// UTF-16LE bytes.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "winapi/Registry.h"
#include "winapi/RegistryStrings.h"

namespace registry {

constexpr int kRootClasses = 0;
constexpr int kRootMachine = 1;
constexpr const char* kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_LOCAL_MACHINE"};
// Windows' limits: keys nest at most 512 deep, a key name has at most 255 characters.
// The depth limit also bounds the recursion of writing and freeing the tree.
constexpr std::size_t kMaxKeyDepth = 512;
constexpr std::size_t kMaxKeyNameChars = 255;

struct Value {
    std::string name;  // empty: the default value
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Key {
    std::string name;
    std::vector<Value> values;  // in the order they were first set
    std::map<std::string, std::unique_ptr<Key>, LessNoCase> subkeys;

    Key* Child(const std::string& n) const
    {
        auto it = subkeys.find(n);
        return it == subkeys.end() ? nullptr : it->second.get();
    }
    Key* ChildOrCreate(const std::string& n, bool* created = nullptr)
    {
        auto it = subkeys.find(n);
        if (it != subkeys.end())
            return it->second.get();
        auto k = std::make_unique<Key>();
        k->name = n;
        Key* p = k.get();
        subkeys.emplace(n, std::move(k));
        if (created)
            *created = true;
        return p;
    }
    Value* FindValue(std::string_view n)
    {
        for (Value& v : values)
            if (EqualNoCase(v.name, n))
                return &v;
        return nullptr;
    }
    void SetValue(const std::string& n, DWORD type, std::vector<BYTE> data)
    {
        if (Value* v = FindValue(n)) {
            v->type = type;
            v->data = std::move(data);
            return;
        }
        values.push_back(Value{n, type, std::move(data)});
    }
    bool DeleteValue(std::string_view n)
    {
        for (auto it = values.begin(); it != values.end(); ++it)
            if (EqualNoCase(it->name, n)) {
                values.erase(it);
                return true;
            }
        return false;
    }
};

// Every root found in the file is kept, so that keys of roots this registry does
// not serve (HKEY_CURRENT_USER from another tool) survive a write.
struct Hive {
    std::map<std::string, Key, LessNoCase> roots;

    Key& Root(int index)
    {
        Key& k = roots[kRootNames[index]];
        if (k.name.empty())
            k.name = kRootNames[index];
        return k;
    }
};

inline Key* Walk(Key* k, const std::vector<std::string>& path)
{
    for (const std::string& part : path) {
        if (!k)
            return nullptr;
        k = k->Child(part);
    }
    return k;
}

}  // namespace registry
