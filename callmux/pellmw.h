/* The call-manager library (libCallmux.so): lets an application list the
 * adapter's telephony nodes and calls, follow their changes and ask for call
 * recording, over the adapter service's call-manager pipe.
 *
 * An application asks for a handle once with PellMW_GetCallmuxHandle, which
 * connects to the service and fills a PellMW_ApiTable with the seventeen
 * functions; every function takes the handle first. Nodes and calls are
 * handed out as opaque pointers that stay valid as long as the library keeps
 * them: nodes until the handle is released, calls until the service reports
 * an empty call list.
 *
 * Threads: a handle serves one application thread at a time. The event
 * handler runs on a thread of the library and must not call back into its
 * handle (read the lists again from the application's own thread).
 *
 * The service going away (vadov stopped or restarted): the handle stays
 * valid and connects again by itself. The handler hears the loss and, later,
 * the return as events of the service's own form (Cmd 12, the call model
 * changed); in between, functions that ask the service return
 * PELLMW_ERR_NO_REPLY at once, every known node has availability 1 (as a
 * node missing from the node list) and the calls are gone (as after an
 * empty call list). After the return the lists come from the service again.
 *
 * A node or call pointer points at the object's u32 id (the node id or the
 * call id as the service reports it), readable while the pointer is valid.
 *
 * Arrays: functions that fill an array of node or call pointers take its
 * number of elements; entries after the last one filled are set to null.
 */
#ifndef CALLMUX_PELLMW_H
#define CALLMUX_PELLMW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
#define PELLMW_OK 0
#define PELLMW_ERR_NO_REPLY 1 /* the service did not answer within 5000 ms */
#define PELLMW_ERR_BUFFER_TOO_SMALL                 \
    2 /* the array is smaller than the list, or the \
         recording parameters exceed 272 bytes */
#define PELLMW_ERR_INVALID                                                     \
    3                             /* unknown handle, node or call, null array, \
                                     or a node of unknown type */
#define PELLMW_ERR_BAD_PROPERTY 9 /* the property is not valid for the node's type */

/* Node types. */
#define PELLMW_NODE_TYPE_PSTN 0
#define PELLMW_NODE_TYPE_SOFTPHONE 1
#define PELLMW_NODE_TYPE_IVR 2
#define PELLMW_NODE_TYPE_PHONE 3

/* Size of the recording parameter block. */
#define PELLMW_RECORDING_PARAM_SIZE 272

/* Event kind passed to the handler for every event of the service. */
#define PELLMW_EVENT_CHANGED 1

typedef void* PELLMW_HANDLE;
typedef void* PELLMW_NODE;
typedef void* PELLMW_CALL;

/* Called as handler(PELLMW_EVENT_CHANGED, message, context) on a thread of
 * the library when nodes or calls changed (and when the service is lost or
 * back, above); message points at the event as it came (a 32-byte
 * little-endian header {Cmd, Handle, Kind, P1, P2, P3, P4, DataLen} and
 * DataLen bytes) and is valid only during the call. One call at a time. */
typedef void (*PellMW_EventHandler)(uint32_t event, const void* message, void* context);

typedef uint32_t (*PellMW_ReleaseCallmuxHandle_t)(PELLMW_HANDLE);
typedef uint32_t (*PellMW_GetNumberOfNodes_t)(PELLMW_HANDLE);
typedef uint32_t (*PellMW_GetNodeList_t)(PELLMW_HANDLE, PELLMW_NODE*, uint32_t);
typedef uint32_t (*PellMW_GetNodeValue_t)(PELLMW_HANDLE, PELLMW_NODE, uint32_t*);
typedef uint32_t (*PellMW_GetNodeProperty_t)(PELLMW_HANDLE, PELLMW_NODE, uint32_t, void*);
typedef uint32_t (*PellMW_SetNodeProperty_t)(PELLMW_HANDLE, PELLMW_NODE, uint32_t, const void*);
typedef uint32_t (*PellMW_GetCallList_t)(PELLMW_HANDLE, PELLMW_CALL*, uint32_t);
typedef uint32_t (*PellMW_GetCallState_t)(PELLMW_HANDLE, PELLMW_CALL, uint32_t*);
typedef uint32_t (*PellMW_GetCallPartyList_t)(PELLMW_HANDLE, PELLMW_CALL, PELLMW_NODE*, uint32_t);
typedef uint32_t (*PellMW_GetCallerId_t)(PELLMW_HANDLE, void*, void*, void*);
typedef uint32_t (*PellMW_RegisterEventHandler_t)(PELLMW_HANDLE, PellMW_EventHandler, void*);
typedef uint32_t (*PellMW_GetCallRecordingParam_t)(PELLMW_HANDLE, void*);
typedef uint32_t (*PellMW_SetCallRecordingParam_t)(PELLMW_HANDLE, const void*);
typedef uint32_t (*PellMW_CallRecording_t)(PELLMW_HANDLE, PELLMW_CALL);

/* Filled by PellMW_GetCallmuxHandle: Size (this build's size of the table),
 * the handle, Reserved (left as the caller set it), then the functions. */
typedef struct PellMW_ApiTable {
    uint32_t Size;
    PELLMW_HANDLE Handle;
    uint32_t Reserved;
    PellMW_ReleaseCallmuxHandle_t ReleaseCallmuxHandle;
    PellMW_GetNumberOfNodes_t GetNumberOfNodes;
    PellMW_GetNodeList_t GetNodeList;
    PellMW_GetNodeValue_t GetNodeType;
    PellMW_GetNodeValue_t GetNodeState;
    PellMW_GetNodeValue_t GetNodeAvailability;
    PellMW_GetNodeProperty_t GetNodeProperty;
    PellMW_SetNodeProperty_t SetNodeProperty;
    PellMW_GetCallList_t GetCallList;
    PellMW_GetCallState_t GetCallState;
    PellMW_GetCallPartyList_t GetCallPartyList;
    PellMW_GetCallerId_t GetCallerId;
    PellMW_RegisterEventHandler_t RegisterEventHandler;
    PellMW_GetCallRecordingParam_t GetCallRecordingParam;
    PellMW_SetCallRecordingParam_t SetCallRecordingParam;
    PellMW_CallRecording_t StartCallRecording;
    PellMW_CallRecording_t StopCallRecording;
} PellMW_ApiTable;

/* Connects to the service and fills table; null (table untouched) when the
 * service cannot be reached or table is null. */
PELLMW_HANDLE PellMW_GetCallmuxHandle(PellMW_ApiTable* table);
/* Ends the connection and frees the handle with its nodes and calls; a
 * request waiting on another thread returns PELLMW_ERR_NO_REPLY first. */
uint32_t PellMW_ReleaseCallmuxHandle(PELLMW_HANDLE handle);
/* Known nodes that are available (fetches the node list when none is known). */
uint32_t PellMW_GetNumberOfNodes(PELLMW_HANDLE handle);
uint32_t PellMW_GetNodeList(PELLMW_HANDLE handle, PELLMW_NODE* nodes, uint32_t count);
uint32_t PellMW_GetNodeType(PELLMW_HANDLE handle, PELLMW_NODE node, uint32_t* type);
uint32_t PellMW_GetNodeState(PELLMW_HANDLE handle, PELLMW_NODE node, uint32_t* state);
uint32_t PellMW_GetNodeAvailability(PELLMW_HANDLE handle, PELLMW_NODE node, uint32_t* availability);
/* buffer takes the property's block: 176 bytes for property 0, 24 for 1 and
 * 4, 72 for 2, 244 for 3. */
uint32_t PellMW_GetNodeProperty(PELLMW_HANDLE handle, PELLMW_NODE node, uint32_t property,
                                void* buffer);
uint32_t PellMW_SetNodeProperty(PELLMW_HANDLE handle, PELLMW_NODE node, uint32_t property,
                                const void* data);
uint32_t PellMW_GetCallList(PELLMW_HANDLE handle, PELLMW_CALL* calls, uint32_t count);
uint32_t PellMW_GetCallState(PELLMW_HANDLE handle, PELLMW_CALL call, uint32_t* state);
uint32_t PellMW_GetCallPartyList(PELLMW_HANDLE handle, PELLMW_CALL call, PELLMW_NODE* nodes,
                                 uint32_t count);
/* Does nothing; PELLMW_OK. */
uint32_t PellMW_GetCallerId(PELLMW_HANDLE handle, void* a, void* b, void* c);
/* Replaces the handler and its context; a null handler turns events off. */
uint32_t PellMW_RegisterEventHandler(PELLMW_HANDLE handle, PellMW_EventHandler handler,
                                     void* context);
uint32_t PellMW_GetCallRecordingParam(PELLMW_HANDLE handle, void* buffer);
uint32_t PellMW_SetCallRecordingParam(PELLMW_HANDLE handle, const void* block);
uint32_t PellMW_StartCallRecording(PELLMW_HANDLE handle, PELLMW_CALL call);
uint32_t PellMW_StopCallRecording(PELLMW_HANDLE handle, PELLMW_CALL call);

#ifdef __cplusplus
}
#endif

#endif /* CALLMUX_PELLMW_H */
