#include "memory/repository/repository.hpp"

namespace kvl::repository {

void bind_search(nb::module_ &m, RepoClass &cls) {}

}  // namespace kvl::repository
