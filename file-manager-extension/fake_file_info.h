#pragma once

/* Items as the file manager hands them to the extension, for the tests: a URI and whether it is a
 * folder, changeable, as a renamed file's item is. And a type module to load the extension into. */

#include <glib-object.h>
#include <nautilus-extension.h>

G_BEGIN_DECLS

NautilusFileInfo* fake_file_info_new(const char* uri, gboolean isDirectory);
void fake_file_info_set_uri(NautilusFileInfo* info, const char* uri);

GTypeModule* fake_type_module_new(void);

G_END_DECLS
