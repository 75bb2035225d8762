-- Removes a login: 1 when this call removed it. client_prefix finds its client's index.
--! keys: login index client_prefix
--! args: code
--#include "login_removal.lua"
return remove_login(k_login, a_code, k_index, k_client_prefix)
