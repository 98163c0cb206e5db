#pragma once

// The extension as the file manager loads it, for the tests: the module opened with GModule into
// a type module of the test's, its one menu provider, and the menus it builds for fake items.

#include <gmodule.h>
#include <nautilus-extension.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file-manager-extension/fake_file_info.h"

namespace brimvaler_extension_testing {

// One menu entry as the file manager would show it: its name, its label, its submenu.
struct Entry {
    std::string name;
    std::string label;
    std::vector<Entry> submenu;
    NautilusMenuItem* item = nullptr;  // owned by the Menu
};

// The items a menu provider call returned, released with it.
class Menu {
public:
    explicit Menu(GList* items);
    ~Menu();
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    const std::vector<Entry>& entries() const { return entries_; }
    // "name label" of every entry, a submenu's entries indented under their parent.
    std::string outline() const;
    // The entry of that name, at any depth; fails the test when there is none.
    NautilusMenuItem* item(const std::string& name) const;

private:
    GList* items_;
    std::vector<Entry> entries_;
};

// Loads the module once per process (a type cannot be registered twice) and makes its provider.
class LoadedModule {
public:
    explicit LoadedModule(const char* path);
    ~LoadedModule();

    NautilusMenuProvider* provider() const { return provider_; }

private:
    NautilusMenuProvider* provider_ = nullptr;
};

// Fake items, owned by the list; the list is freed with the object.
class Selection {
public:
    // Each a URI; a trailing "/" marks a folder.
    explicit Selection(const std::vector<std::string>& uris);
    ~Selection();
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;

    GList* list() const { return list_; }
    NautilusFileInfo* at(std::size_t index) const;

private:
    GList* list_ = nullptr;
};

}  // namespace brimvaler_extension_testing
