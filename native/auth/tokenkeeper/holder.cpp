#include "auth/tokenkeeper/holder.hpp"
#include "auth/tokenkeeper/module_state.hpp"

#include "common/args.hpp"

namespace kvl::tokenkeeper {

void init_holder(nb::handle self, Holder &holder, nb::handle tokens_file, nb::handle encryption_key) {
    require_str(tokens_file, "tokens_file");
    require_str(encryption_key, "encryption_key", true);
    self.attr("tokens_file") = module_attr("validate_file_path")(tokens_file);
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
