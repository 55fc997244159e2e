/*
 * Keeps named secrets through libsecret's asynchronous calls. Every operation moves its callback
 * to the heap and hands it over as user data; the completion lambda takes it back into a
 * unique_ptr, calls it once and frees it. Results arrive through the GLib main context, so a main
 * loop has to run for them to be delivered. All operations share the schema from schemaFor(), with
 * the secret's name as its one attribute.
 */
#include "platform/linux/secret_service_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace platform::linux_gtk {

namespace {

// The first call fixes the name for the whole process; a later call with a different one still
// gets the first schema.
const SecretSchema* schemaFor(const std::string& schemaName) {
  // One schema for the life of the process; libsecret keeps a pointer to it.
  static const std::string name = schemaName;
  // The schema points into the static string above, so that string has to be initialised first.
  // The null entry ends the attribute list.
  static const SecretSchema schema = {
      name.c_str(),
      SECRET_SCHEMA_NONE,
      {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of error and frees it, so callers must not touch it again. The action completes
// the sentence, as in "cannot read the secret: " followed by libsecret's message.
Failure failureFrom(GError* error, const char* action) {
  Failure failure{std::string("credential store unavailable: cannot ") + action + ": " +
                  (error ? error->message : "unknown error")};
  if (error) g_error_free(error);
  return failure;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::string applicationId)
    : schemaName_(applicationId + ".Credential"), label_(applicationId) {}

void SecretServiceStore::store(const std::string& name, const std::string& secret, Done done) {
  // The call returns before the secret is stored, so the callback cannot stay on this stack frame.
  auto* pending = new Done(std::move(done));
  std::string label = label_ + ": " + name;
  // The label is what a keyring program shows; lookups go by the "name" attribute. Storing under a
  // name that already exists replaces its secret.
  secret_password_store(
      schemaFor(schemaName_), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GError* error = nullptr;
        if (secret_password_store_finish(result, &error)) return (*finish)(std::nullopt);
        (*finish)(failureFrom(error, "store the secret"));
      },
      pending, "name", name.c_str(), nullptr);
}

// The callback tells three outcomes apart: a secret, a Failure, or neither when nothing is stored
// under the name.
void SecretServiceStore::read(const std::string& name,
                              std::function<void(std::optional<std::string>, std::optional<Failure>)> done) {
  using ReadDone = std::function<void(std::optional<std::string>, std::optional<Failure>)>;
  auto* pending = new ReadDone(std::move(done));
  secret_password_lookup(
      schemaFor(schemaName_), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ReadDone> finish(static_cast<ReadDone*>(data));
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_finish(result, &error);
        // The error has to be checked before the pointer, because a null secret alone means only
        // that there is none.
        if (error) return (*finish)(std::nullopt, failureFrom(error, "read the secret"));
        if (!secret) return (*finish)(std::nullopt, std::nullopt);
        std::string text(secret);
        // The looked-up text belongs to this callback and needs libsecret's own release function,
        // which also wipes it.
        secret_password_free(secret);
        (*finish)(std::move(text), std::nullopt);
      },
      pending, "name", name.c_str(), nullptr);
}

// Removing a name that is not stored counts as success.
void SecretServiceStore::remove(const std::string& name, Done done) {
  auto* pending = new Done(std::move(done));
  secret_password_clear(
      schemaFor(schemaName_), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GError* error = nullptr;
        secret_password_clear_finish(result, &error);  // false with no error: nothing was stored
        if (error) return (*finish)(failureFrom(error, "remove the secret"));
        (*finish)(std::nullopt);
      },
      pending, "name", name.c_str(), nullptr);
}

void SecretServiceStore::list(std::function<void(std::vector<std::string>, std::optional<Failure>)> done) {
  using ListDone = std::function<void(std::vector<std::string>, std::optional<Failure>)>;
  auto* pending = new ListDone(std::move(done));
  // Only the attributes are wanted: no unlocking, no secrets loaded.
  GHashTable* any = g_hash_table_new(g_str_hash, g_str_equal);
  // The empty table sets no condition on attributes, so the schema alone selects the items.
  // Without SECRET_SEARCH_ALL at most one would come back.
  secret_password_searchv(
      schemaFor(schemaName_), any, SECRET_SEARCH_ALL, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ListDone> finish(static_cast<ListDone*>(data));
        GError* error = nullptr;
        GList* items = secret_password_search_finish(result, &error);
        if (error) return (*finish)({}, failureFrom(error, "list the secrets"));
        std::vector<std::string> names;
        for (GList* item = items; item != nullptr; item = item->next) {
          GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(item->data));
          // An item without a "name" attribute is left out, as nothing could read or remove it by
          // name.
          if (const auto* name = static_cast<const char*>(g_hash_table_lookup(attributes, "name"))) {
            names.emplace_back(name);
          }
          g_hash_table_unref(attributes);
        }
        // The list and the reference to each item are owned here; names already holds copies.
        g_list_free_full(items, g_object_unref);
        (*finish)(std::move(names), std::nullopt);
      },
      pending);
  g_hash_table_unref(any);
}

}  // namespace platform::linux_gtk
