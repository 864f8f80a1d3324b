#include "memory/repository/repository.hpp"

namespace kvl::repository {

void bind_store(nb::module_ &m, RepoClass &cls) {}

}  // namespace kvl::repository
