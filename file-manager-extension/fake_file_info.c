/*
 * Builds a GObject implementing NautilusFileInfo that holds only a URI and a folder flag, plus a
 * GTypeModule for loading the extension into. Each interface getter derives its answer from the
 * stored URI when called, not from a cached copy. After fake_file_info_set_uri, the name, location
 * and scheme all follow the new URI. The type module's load and unload do nothing.
 */
#include "file-manager-extension/fake_file_info.h"

#include <string.h>

typedef struct {
    GObject parent;
    char* uri;
    gboolean isDirectory;
} FakeFileInfo;

typedef struct {
    GObjectClass parent;
} FakeFileInfoClass;

static void fake_file_info_interface_init(NautilusFileInfoInterface* iface);

G_DEFINE_TYPE_WITH_CODE(FakeFileInfo, fake_file_info, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(NAUTILUS_TYPE_FILE_INFO, fake_file_info_interface_init))

static void fake_file_info_finalize(GObject* object) {
    /* The URI is freed before chaining up, which is the last step of finalization. */
    g_free(((FakeFileInfo*)object)->uri);
    G_OBJECT_CLASS(fake_file_info_parent_class)->finalize(object);
}

static void fake_file_info_class_init(FakeFileInfoClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = fake_file_info_finalize;
}

static void fake_file_info_init(FakeFileInfo* self) {
    (void)self;
}

static char* getUri(NautilusFileInfo* info) {
    /* Returns a new copy, which the caller frees. */
    return g_strdup(((FakeFileInfo*)info)->uri);
}

static char* getUriScheme(NautilusFileInfo* info) {
    /* g_uri_parse_scheme allocates the scheme, or returns NULL when the string is not a valid URI. */
    return g_uri_parse_scheme(((FakeFileInfo*)info)->uri);
}

static GFile* getLocation(NautilusFileInfo* info) {
    return g_file_new_for_uri(((FakeFileInfo*)info)->uri);
}

static char* getName(NautilusFileInfo* info) {
    GFile* location = getLocation(info);
    char* name = g_file_get_basename(location);
    /* The location was created only for this call, so it is released here. */
    g_object_unref(location);
    return name;
}

static gboolean isDirectory(NautilusFileInfo* info) {
    return ((FakeFileInfo*)info)->isDirectory;
}

static void fake_file_info_interface_init(NautilusFileInfoInterface* iface) {
    iface->get_uri = getUri;
    iface->get_uri_scheme = getUriScheme;
    iface->get_location = getLocation;
    iface->get_name = getName;
    iface->is_directory = isDirectory;
}

NautilusFileInfo* fake_file_info_new(const char* uri, gboolean isDirectory) {
    FakeFileInfo* info = g_object_new(fake_file_info_get_type(), NULL);
    /* The object owns its own copy of the URI; the caller's string may go away. */
    info->uri = g_strdup(uri);
    info->isDirectory = isDirectory;
    return NAUTILUS_FILE_INFO(info);
}

void fake_file_info_set_uri(NautilusFileInfo* info, const char* uri) {
    FakeFileInfo* fake = (FakeFileInfo*)info;
    /* The old URI is freed before the copy replaces it. Menu items built earlier see the new name
       when they next read it. */
    g_free(fake->uri);
    fake->uri = g_strdup(uri);
}

typedef struct {
    GTypeModule parent;
} FakeTypeModule;

typedef struct {
    GTypeModuleClass parent;
} FakeTypeModuleClass;

G_DEFINE_TYPE(FakeTypeModule, fake_type_module, G_TYPE_TYPE_MODULE)

static gboolean loadModule(GTypeModule* module) {
    (void)module;
    /* Reporting success lets g_type_module_use go through. Nothing is loaded here because the
       extension's library is opened separately with GModule. */
    return TRUE;
}

static void unloadModule(GTypeModule* module) {
    (void)module;
}

static void fake_type_module_class_init(FakeTypeModuleClass* klass) {
    G_TYPE_MODULE_CLASS(klass)->load = loadModule;
    G_TYPE_MODULE_CLASS(klass)->unload = unloadModule;
}

static void fake_type_module_init(FakeTypeModule* self) {
    (void)self;
}

GTypeModule* fake_type_module_new(void) {
    return g_object_new(fake_type_module_get_type(), NULL);
}
