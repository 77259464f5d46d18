/**
 * 2ine; an OS/2 emulator for Linux.
 *
 * Please see the file LICENSE.txt in the source's root directory.
 *
 *  This file written by Ryan C. Gordon.
 */

#include "os2native.h"
#include "quecalls.h"

#include "quecalls-lx.h"


// Answers the OS/2 queue calls with fixed error codes; each function traces the call and keeps no
// state. Creating or opening reports ERROR_QUE_NO_MEMORY, and the calls that take a handle reject
// every value, zero included, with ERROR_QUE_INVALID_HANDLE. Output pointers are never written, so
// a caller must test the return code before reading them.
APIRET DosCreateQueue(PHQUEUE phq, ULONG priority, PSZ pszName)
{
    TRACE_NATIVE("DosCreateQueue(%p, %u, '%s')", phq, priority, pszName);
    FIXME("write me");
    return ERROR_QUE_NO_MEMORY;
} // DosCreateQueue

APIRET DosCloseQueue(HQUEUE hq)
{
    TRACE_NATIVE("DosCloseQueue(%u)", (uint) hq);
    FIXME("write me");
    return ERROR_QUE_INVALID_HANDLE;
} // DosCloseQueue

APIRET DosOpenQueue(PPID ppid, PHQUEUE phq, PSZ pszName)
{
    TRACE_NATIVE("DosOpenQueue(%p, %p, '%s')", ppid, phq, pszName);
    FIXME("write me");
    return ERROR_QUE_NO_MEMORY;
} // DosOpenQueue

// element is a pointer here, hence %p in the trace, while DosReadQueue takes it by value; *element
// keeps the caller's value.
APIRET DosPeekQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData, PPVOID ppbuf, PULONG element, BOOL32 nowait, PBYTE ppriority, HEV hsem)
{
    TRACE_NATIVE("DosPeekQueue(%u, %p, %p, %p, %p, %u, %p, %u)", (uint) hq, pRequest, pcbData, ppbuf, element, (uint) nowait, ppriority, (uint) hsem);
    FIXME("write me");
    return ERROR_QUE_INVALID_HANDLE;
} // DosPeekQueue

APIRET DosPurgeQueue(HQUEUE hq)
{
    TRACE_NATIVE("DosPurgeQueue(%u)", (uint) hq);
    FIXME("write me");
    return ERROR_QUE_INVALID_HANDLE;
} // DosCloseQueue

APIRET DosQueryQueue(HQUEUE hq, PULONG pcbEntries)
{
    TRACE_NATIVE("DosQueryQueue(%u, %p)", (uint) hq, pcbEntries);
    FIXME("write me");
    return ERROR_QUE_INVALID_HANDLE;
} // DosQueryQueue

// Returns at once whatever wait says, so a caller that loops on failure will spin.
APIRET DosReadQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData, PPVOID ppbuf, ULONG element, BOOL32 wait, PBYTE ppriority, HEV hsem)
{
    TRACE_NATIVE("DosReadQueue(%u, %p, %p, %p, %u, %u, %p, %u)", (uint) hq, pRequest, pcbData, ppbuf, (uint) element, (uint) wait, ppriority, (uint) hsem);
    FIXME("write me");
    return ERROR_QUE_INVALID_HANDLE;
} // DosReadQueue

// pbData is neither read nor freed, so the buffer still belongs to the caller afterwards.
APIRET DosWriteQueue(HQUEUE hq, ULONG request, ULONG cbData, PVOID pbData, ULONG priority)
{
    TRACE_NATIVE("DosWriteQueue(%u)", (uint) hq);
    FIXME("write me");
    return ERROR_QUE_INVALID_HANDLE;
} // DosWriteQueue

// end of quecalls.c ...

