// The user on Windows: the SID of the user a thread acts as, the check that
// an object found by name is that user's, and the security descriptor of
// the objects the module creates.  Every object found by name must be owned
// by the calling user: another user could otherwise plant a table whose
// entries this user's processes would carry out with this user's rights, or
// a lock that is never given up.
//
//   The user       token_user, the process's user, effective_user, format_sid
//   Ownership      owned_by_caller, make_security
//   The seam       df_os_current_user
#include <cstdio>

#include "win.h"

namespace {

using df_win::kSidSize;

// The SID of `token`'s user, copied into `sid` (kSidSize bytes).
bool token_user(HANDLE token, void *sid) {
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD needed = 0;
    return GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed) &&
           CopySid(kSidSize, sid, reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid);
}

// The process's own user, read once: a process's primary token cannot be
// replaced once it runs.
SRWLOCK process_user_lock = SRWLOCK_INIT;
alignas(SID) unsigned char process_user[kSidSize];
bool process_user_read = false;

bool copy_process_user(void *sid) {
    AcquireSRWLockExclusive(&process_user_lock);
    if (!process_user_read) {
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            process_user_read = token_user(token, process_user);
            CloseHandle(token);
        }
    }
    const bool ok = process_user_read && CopySid(kSidSize, sid, process_user);
    ReleaseSRWLockExclusive(&process_user_lock);
    return ok;
}

}  // namespace

namespace df_win {

bool effective_user(void *sid) {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        return GetLastError() == ERROR_NO_TOKEN && copy_process_user(sid);
    }
    const bool ok = token_user(token, sid);
    CloseHandle(token);
    return ok;
}

bool format_sid(void *sid, char *out, std::size_t size) {
    const SID_IDENTIFIER_AUTHORITY *authority = GetSidIdentifierAuthority(sid);
    unsigned long long value = 0;
    for (int i = 0; i < 6; ++i) value = (value << 8) | authority->Value[i];
    int written = std::snprintf(out, size, "S-1-%llu", value);
    if (written <= 0 || static_cast<std::size_t>(written) >= size) return false;
    const int count = *GetSidSubAuthorityCount(sid);
    for (int i = 0; i < count; ++i) {
        const std::size_t used = static_cast<std::size_t>(written);
        const int more =
            std::snprintf(out + used, size - used, "-%lu", static_cast<unsigned long>(*GetSidSubAuthority(sid, i)));
        if (more <= 0 || static_cast<std::size_t>(more) >= size - used) return false;
        written += more;
    }
    return true;
}

bool owned_by_caller(HANDLE object) {
    alignas(SECURITY_DESCRIPTOR) unsigned char descriptor[1024];
    DWORD needed = 0;
    if (!GetKernelObjectSecurity(object, OWNER_SECURITY_INFORMATION, descriptor, sizeof descriptor, &needed)) {
        return false;
    }
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    alignas(SID) unsigned char user[kSidSize];
    return GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && owner != nullptr && effective_user(user) &&
           EqualSid(owner, user);
}

bool make_security(Security *security) {
    auto *acl = reinterpret_cast<ACL *>(security->acl);
    if (!effective_user(security->user) || !InitializeAcl(acl, sizeof security->acl, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, security->user) ||
        !InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&security->descriptor, security->user, FALSE) ||
        !SetSecurityDescriptorDacl(&security->descriptor, TRUE, acl, FALSE)) {
        return false;
    }
    security->attributes = {sizeof security->attributes, &security->descriptor, FALSE};
    return true;
}

}  // namespace df_win

// FNV-1a over the SID's bytes.  One call to the system when the thread
// does not impersonate, three more when it does; 0 when the token cannot
// be read.
// A thread that impersonates another user is a server's: its flushes and
// walks due find that user's table, and an empty-table close does not ask.
bool df_os_user_may_change() { return false; }

DfUser df_os_current_user() {
    alignas(SID) unsigned char sid[df_win::kSidSize];
    if (!df_win::effective_user(sid)) return DfUser{0};
    const DWORD length = GetLengthSid(sid);
    uint64_t hash = 14695981039346656037ULL;
    for (DWORD i = 0; i < length; ++i) hash = (hash ^ sid[i]) * 1099511628211ULL;
    return DfUser{hash == 0 ? 1 : hash};
}
