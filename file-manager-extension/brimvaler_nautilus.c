/* The file manager's extension: Brimvaler's commands in the right-click menu of selected files.
 * The menu is told from the items' names alone; an item's action checks its selection again and
 * hands it to the request helper, which writes the request and reaches the application. Nothing
 * here reads a file or waits: the file manager's window must not stall. The session bus is reached
 * only to tell the user that the helper could not be started, and then without waiting. */

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>
#include <libintl.h>
#include <nautilus-extension.h>
#include <string.h>

#include "file-manager-extension/classification.h"

#ifndef BRIMVALER_REQUEST_HELPER
#error "BRIMVALER_REQUEST_HELPER names the request helper's absolute path"
#endif

#define TEXT(s) dgettext("brimvaler", s)
static const char iconName[] = "com.quendalworks.brimvaler";

typedef struct {
    GObject parent;
} BrimvalerMenuProvider;

typedef struct {
    GObjectClass parent;
} BrimvalerMenuProviderClass;

static GType brimvalerMenuProviderType = 0;

/* What an item's action does with its selection. */
typedef enum { ActionCompress, ActionExport, ActionExtractAudio } ActionKind;

typedef struct {
    ActionKind kind;
    ExportTarget target;
    GList* files; /* the selection when the menu was built, a reference to each */
} Action;

static void actionFree(gpointer data, GClosure* closure) {
    (void)closure;
    Action* action = data;
    nautilus_file_info_list_free(action->files);
    g_free(action);
}

/* The item as the classifier sees it, told again at every call: the file manager updates the same
 * objects when files are renamed. path and name are the caller's to free. */
static SelectedItem describe(NautilusFileInfo* file, char** path) {
    SelectedItem item = {false, false, NULL};
    *path = NULL;
    char* scheme = nautilus_file_info_get_uri_scheme(file);
    const bool isFileScheme = scheme && strcmp(scheme, "file") == 0;
    g_free(scheme);
    if (!isFileScheme) return item;
    GFile* location = nautilus_file_info_get_location(file);
    if (location) {
        *path = g_file_get_path(location);
        g_object_unref(location);
    }
    if (!*path) return item;
    item.isFile = true;
    item.isFolder = nautilus_file_info_is_directory(file);
    /* The path, not the display name, decides: that is what the application is given. */
    const char* slash = strrchr(*path, '/');
    item.name = slash ? slash + 1 : *path;
    return item;
}

/* The selection's items and paths, in order; false when it is empty or holds an item that is not
 * a local file. */
static bool describeAll(GList* files, SelectedItem** items, char*** paths, size_t* count) {
    *count = g_list_length(files);
    *items = g_new0(SelectedItem, *count ? *count : 1);
    *paths = g_new0(char*, *count + 1);
    size_t i = 0;
    bool allFiles = *count > 0;
    for (GList* link = files; link; link = link->next, ++i) {
        (*items)[i] = describe(NAUTILUS_FILE_INFO(link->data), &(*paths)[i]);
        if (!(*items)[i].isFile) allFiles = false;
    }
    return allFiles;
}

static void freeDescriptions(SelectedItem* items, char** paths) {
    g_free(items);
    g_strfreev(paths);
}

/* The notification server's answer; until it comes the bus connection is held, so the message
 * is not dropped with a connection that nothing else keeps. */
static void notificationAnswered(GObject* source, GAsyncResult* result, gpointer data) {
    GDBusConnection* bus = data;
    GError* error = NULL;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
    } else {
        g_warning("Brimvaler: the desktop did not show the notification: %s", error->message);
        g_error_free(error);
    }
    g_object_unref(bus);
}

/* The desktop notification, sent once the session bus is reached; nothing waits for it. */
static void sendNotification(GObject* source, GAsyncResult* result, gpointer data) {
    (void)source;
    char* body = data;
    GError* error = NULL;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        g_warning("Brimvaler: cannot reach the session bus to tell the user: %s", error->message);
        g_error_free(error);
        g_free(body);
        return;
    }
    GVariantBuilder actions;
    GVariantBuilder hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Brimvaler", 0u, iconName, TEXT("Brimvaler couldn't take the files"),
                      body, &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, NULL, notificationAnswered, bus);
    g_free(body);
}

/* Tells the user, not just the log, that nothing was handed over. */
static void notifyHelperFailure(const char* reason) {
    char* body = g_strdup_printf(TEXT("Its request helper could not be started: %s"), reason);
    g_bus_get(G_BUS_TYPE_SESSION, NULL, sendNotification, body);
}

/* Starts the helper with the arguments and the paths: no shell, no search of PATH, no standard
 * input of ours; it is not waited for. */
static void startHelper(const char* command, const char* key, char** paths, size_t count) {
    GPtrArray* argv = g_ptr_array_new();
    g_ptr_array_add(argv, (gpointer)BRIMVALER_REQUEST_HELPER);
    g_ptr_array_add(argv, (gpointer)command);
    if (key) g_ptr_array_add(argv, (gpointer)key);
    g_ptr_array_add(argv, (gpointer) "--");
    for (size_t i = 0; i < count; ++i) g_ptr_array_add(argv, paths[i]);
    g_ptr_array_add(argv, NULL);
    GError* error = NULL;
    if (!g_spawn_async(NULL, (char**)argv->pdata, NULL, G_SPAWN_STDIN_FROM_DEV_NULL, NULL, NULL, NULL,
                       &error)) {
        g_warning("Brimvaler: cannot start its request helper: %s", error->message);
        notifyHelperFailure(error->message);
        g_error_free(error);
    }
    g_ptr_array_free(argv, TRUE);
}

static void activate(NautilusMenuItem* menuItem, gpointer data) {
    (void)menuItem;
    const Action* action = data;
    SelectedItem* items;
    char** paths;
    size_t count;
    const bool allFiles = describeAll(action->files, &items, &paths, &count);
    if (action->kind == ActionCompress && canCompress(items, count)) {
        /* The local files among the selection, folders included. */
        size_t kept = 0;
        for (size_t i = 0; i < count; ++i) {
            if (!items[i].isFile) continue;
            char* path = paths[i];
            paths[i] = NULL;
            paths[kept++] = path;
        }
        if (kept > 0) startHelper("compress", NULL, paths, kept);
    } else if (allFiles) {
        /* The selection may have changed since the menu was built: the target must still be offered. */
        if (action->kind == ActionExport && exportTargetOffered(items, count, action->target)) {
            startHelper("export", exportTargetKey(action->target), paths, count);
        } else if (action->kind == ActionExtractAudio && canExtractAudio(items, count)) {
            startHelper("export", extractAudioKey, paths, count);
        }
    }
    freeDescriptions(items, paths);
}

static NautilusMenuItem* newItem(const char* name, const char* label, const char* icon, GList* files,
                                 ActionKind kind, ExportTarget target) {
    NautilusMenuItem* item = nautilus_menu_item_new(name, label, NULL, icon);
    if (files) {
        Action* action = g_new0(Action, 1);
        action->kind = kind;
        action->target = target;
        action->files = nautilus_file_info_list_copy(files);
        g_signal_connect_data(item, "activate", G_CALLBACK(activate), action, actionFree, 0);
    }
    return item;
}

static GList* getFileItems(NautilusMenuProvider* provider, GList* files) {
    (void)provider;
    SelectedItem* items;
    char** paths;
    size_t count;
    if (!describeAll(files, &items, &paths, &count)) {
        freeDescriptions(items, paths);
        return NULL;
    }
    GList* menu = NULL;
    if (canCompress(items, count)) {
        menu = g_list_append(menu, newItem("Brimvaler::Compress", TEXT("Compress with Brimvaler"), iconName,
                                           files, ActionCompress, ExportTargetJpeg));
    }

    ExportTarget targets[ExportTargetCount];
    const size_t offered = exportTargets(items, count, targets);
    if (offered > 0) {
        NautilusMenuItem* convert =
            newItem("Brimvaler::Convert", TEXT("Convert with Brimvaler"), iconName, NULL, ActionExport, 0);
        NautilusMenu* submenu = nautilus_menu_new();
        for (size_t i = 0; i < offered; ++i) {
            char* name = g_strconcat("Brimvaler::Convert::", exportTargetTitle(targets[i]), NULL);
            NautilusMenuItem* item =
                newItem(name, TEXT(exportTargetTitle(targets[i])), NULL, files, ActionExport, targets[i]);
            nautilus_menu_append_item(submenu, item);
            g_object_unref(item);
            g_free(name);
        }
        nautilus_menu_item_set_submenu(convert, submenu);
        g_object_unref(submenu);
        menu = g_list_append(menu, convert);
    }
    if (canExtractAudio(items, count)) {
        menu = g_list_append(menu, newItem("Brimvaler::ExtractAudio", TEXT("Extract Audio with Brimvaler"),
                                           iconName, files, ActionExtractAudio, ExportTargetJpeg));
    }
    freeDescriptions(items, paths);
    return menu;
}

static GList* getBackgroundItems(NautilusMenuProvider* provider, NautilusFileInfo* folder) {
    (void)provider;
    (void)folder;
    return NULL;
}

static void menuProviderInit(NautilusMenuProviderInterface* iface) {
    iface->get_file_items = getFileItems;
    iface->get_background_items = getBackgroundItems;
}

static void instanceInit(GTypeInstance* instance, gpointer klass) {
    (void)instance;
    (void)klass;
}

static void registerType(GTypeModule* module) {
    static const GTypeInfo info = {
        sizeof(BrimvalerMenuProviderClass), NULL, NULL,         NULL, NULL, NULL,
        sizeof(BrimvalerMenuProvider),      0,    instanceInit, NULL,
    };
    brimvalerMenuProviderType =
        g_type_module_register_type(module, G_TYPE_OBJECT, "BrimvalerMenuProvider", &info, 0);
    static const GInterfaceInfo menuProvider = {(GInterfaceInitFunc)(void (*)(void))menuProviderInit, NULL,
                                                NULL};
    g_type_module_add_interface(module, brimvalerMenuProviderType, NAUTILUS_TYPE_MENU_PROVIDER,
                                &menuProvider);
}

G_MODULE_EXPORT void nautilus_module_initialize(GTypeModule* module) {
    registerType(module);
}

G_MODULE_EXPORT void nautilus_module_shutdown(void) {}

G_MODULE_EXPORT void nautilus_module_list_types(const GType** types, int* count) {
    static GType list[1];
    list[0] = brimvalerMenuProviderType;
    *types = list;
    *count = 1;
}
