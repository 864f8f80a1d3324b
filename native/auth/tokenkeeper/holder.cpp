#include "auth/tokenkeeper/holder.hpp"
#include "auth/tokenkeeper/module_state.hpp"

#include "common/args.hpp"
#include "common/pyimport.hpp"

namespace kvl::tokenkeeper {

namespace {
KeptImport kept_abspath("os.path", "abspath");
}  // namespace

void init_holder(nb::handle self, Holder &holder, nb::handle tokens_file, nb::handle encryption_key,
                 bool keep_links) {
    require_str(tokens_file, "tokens_file");
    require_str(encryption_key, "encryption_key", true);
    nb::object resolved = module_attr("validate_file_path")(tokens_file);
    self.attr("tokens_file") = keep_links ? kept_abspath.get()(tokens_file) : resolved;
    self.attr("tokens") = nb::dict();
    self.attr("_encryptor") = nb::none();
    // The keeper's own key only: an empty one means a plain file, and the
    // encryptor's fallback variable is never consulted.
    if (!encryption_key.is_none() && PyUnicode_GET_LENGTH(encryption_key.ptr()) > 0)
        self.attr("_encryptor") = module_attr("FileEncryptor")(nb::arg("key") = encryption_key);
    HolderGuard guard(holder.mutex.get());
    holder.file.follow(self);
    self.attr("tokens") = holder.file.load(self.attr("_encryptor"));
}

}  // namespace kvl::tokenkeeper
