/*
 * Loads the extension the way the file manager does, and gives tests structured access to its
 * menus. LoadedModule opens the module with GModule, initializes it into a test type module, and
 * creates a provider from the single type it lists. Menu takes ownership of the item list a
 * provider call returns. It reads each item's name, label and submenu into Entry trees, which
 * outline and item search depth first. Selection builds and owns the list of FakeFileInfo items
 * passed to the provider.
 */
#include "file-manager-extension/loaded_module.h"

namespace brimvaler_extension_testing {

namespace {

std::vector<Entry> entriesOf(GList* items) {
    std::vector<Entry> entries;
    for (GList* link = items; link; link = link->next) {
        auto* item = NAUTILUS_MENU_ITEM(link->data);
        gchar* name = nullptr;
        gchar* label = nullptr;
        NautilusMenu* submenu = nullptr;
        // g_object_get returns newly allocated strings and a new reference on the submenu, which
        // is why all three are released below.
        g_object_get(item, "name", &name, "label", &label, "menu", &submenu, nullptr);
        // A missing name or label becomes an empty string. item is borrowed from the list the Menu
        // owns.
        Entry entry{name ? name : "", label ? label : "", {}, item};
        if (submenu) {
            GList* subitems = nautilus_menu_get_items(submenu);
            entry.submenu = entriesOf(subitems);
            // The submenu keeps its items alive; the list holds references of its own.
            nautilus_menu_item_list_free(subitems);
            g_object_unref(submenu);
        }
        g_free(name);
        g_free(label);
        entries.push_back(std::move(entry));
    }
    return entries;
}

void outlineOf(const std::vector<Entry>& entries, const std::string& indent, std::string& text) {
    for (const Entry& entry : entries) {
        text += indent + entry.name + " " + entry.label + "\n";
        outlineOf(entry.submenu, indent + "  ", text);
    }
}

NautilusMenuItem* find(const std::vector<Entry>& entries, const std::string& name) {
    for (const Entry& entry : entries) {
        if (entry.name == name) return entry.item;
        // Each entry's submenu is searched before its later siblings, so the first match in
        // pre-order wins.
        if (NautilusMenuItem* found = find(entry.submenu, name)) return found;
    }
    return nullptr;
}

}  // namespace

Menu::Menu(GList* items) : items_(items), entries_(entriesOf(items)) {}

Menu::~Menu() {
    // Releases the top-level items that entries_ point into, so no Entry::item may be used after
    // the Menu is destroyed.
    g_list_free_full(items_, g_object_unref);
}

std::string Menu::outline() const {
    std::string text;
    outlineOf(entries_, "", text);
    return text;
}

NautilusMenuItem* Menu::item(const std::string& name) const {
    NautilusMenuItem* found = find(entries_, name);
    // The check is non-fatal. The test continues with a null item.
    EXPECT_NE(found, nullptr) << "no menu item " << name;
    return found;
}

LoadedModule::LoadedModule(const char* path) {
    // Statics keep the module and type across instances, since a type registers only once per
    // process.
    static GModule* module = nullptr;
    static GType type = 0;
    if (!module) {
        // G_MODULE_BIND_LOCAL keeps the module's symbols out of the global namespace, so they are
        // reached only through g_module_symbol.
        module = g_module_open(path, G_MODULE_BIND_LOCAL);
        if (!module) {
            ADD_FAILURE() << "the module does not load: " << g_module_error();
            // module stays null here, so the next construction tries to open it again.
            return;
        }
        void (*initialize)(GTypeModule*) = nullptr;
        void (*listTypes)(const GType**, int*) = nullptr;
        void (*shutdown)() = nullptr;
        EXPECT_TRUE(
            g_module_symbol(module, "nautilus_module_initialize", reinterpret_cast<gpointer*>(&initialize)));
        EXPECT_TRUE(
            g_module_symbol(module, "nautilus_module_list_types", reinterpret_cast<gpointer*>(&listTypes)));
        EXPECT_TRUE(
            g_module_symbol(module, "nautilus_module_shutdown", reinterpret_cast<gpointer*>(&shutdown)));
        // Without these two symbols, module stays set but type stays 0. Every later construction
        // then ends at the check below, with no provider.
        if (!initialize || !listTypes) return;
        GTypeModule* typeModule = fake_type_module_new();
        // The module is put into use and never released, so the types registered in it live for
        // the whole process.
        g_type_module_use(typeModule);
        initialize(typeModule);
        const GType* types = nullptr;
        int count = 0;
        listTypes(&types, &count);
        EXPECT_EQ(count, 1);
        // Only the first listed type is kept as the provider's type.
        if (count >= 1) type = types[0];
    }
    if (!type) return;
    EXPECT_TRUE(g_type_is_a(type, NAUTILUS_TYPE_MENU_PROVIDER));
    // Each construction makes a new provider from the shared type; the destructor drops it.
    provider_ = NAUTILUS_MENU_PROVIDER(g_object_new(type, nullptr));
}

LoadedModule::~LoadedModule() {
    if (provider_) g_object_unref(provider_);
}

Selection::Selection(const std::vector<std::string>& uris) {
    for (const std::string& uri : uris) {
        // The size check keeps a lone "/" from counting as a folder.
        const bool folder = uri.size() > 1 && uri.back() == '/';
        list_ = g_list_append(list_, fake_file_info_new(uri.c_str(), folder));
    }
}

Selection::~Selection() {
    nautilus_file_info_list_free(list_);
}

NautilusFileInfo* Selection::at(std::size_t index) const {
    return NAUTILUS_FILE_INFO(g_list_nth_data(list_, static_cast<guint>(index)));
}

}  // namespace brimvaler_extension_testing
