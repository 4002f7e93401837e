// The numbers that an IMM carries in Type and Message, and the part flags of
// its compact bus form. The names for logs live in the shared library's event
// name table; here are only the values, the same in every direction.
#pragma once

#include <cstdint>

// IMM.Type
constexpr uint32_t MSG_TYPE_CALL_EVENT = 0;
constexpr uint32_t MSG_TYPE_HW_EVENT = 1;
constexpr uint32_t MSG_TYPE_ERROR = 2;
constexpr uint32_t MSG_TYPE_AGENT_EVENT = 3;
constexpr uint32_t MSG_TYPE_MONITOR_EVENT = 4;
constexpr uint32_t MSG_TYPE_DEBUG_EVENT = 5;
constexpr uint32_t MSG_TYPE_PT_EVENT = 6;
constexpr uint32_t MSG_TYPE_IVR_EVENT = 7;
constexpr uint32_t MSG_TYPE_SM2AGENT_REQUEST = 8;
constexpr uint32_t MSG_TYPE_REMINDER_EVENT = 9;
constexpr uint32_t MSG_TYPE_API_SM = 10;
constexpr uint32_t MSG_TYPE_API_HW = 11;
constexpr uint32_t kImmTypeCount = 12;

// IMM.Message of MSG_TYPE_CALL_EVENT
constexpr uint32_t CALL_STATUS_UNKNOWN = 0;
constexpr uint32_t CALL_STATUS_UNPLACED = 1;
constexpr uint32_t CALL_STATUS_ROUTING = 2;
constexpr uint32_t CALL_STATUS_FAILED = 3;
constexpr uint32_t CALL_STATUS_RINGING = 4;
constexpr uint32_t CALL_STATUS_INPROGRESS = 5;
constexpr uint32_t CALL_STATUS_ONHOLD = 6;
constexpr uint32_t CALL_STATUS_LOCALHOLD = 7;
constexpr uint32_t CALL_STATUS_REMOTEHOLD = 8;
constexpr uint32_t CALL_STATUS_FINISHED = 9;
constexpr uint32_t CALL_STATUS_MISSED = 10;
constexpr uint32_t CALL_STATUS_REFUSED = 11;
constexpr uint32_t CALL_STATUS_BUSY = 12;
constexpr uint32_t CALL_STATUS_CANCELLED = 13;
constexpr uint32_t CALL_STATUS_OFFHOLD = 14;

// IMM.Message of MSG_TYPE_HW_EVENT
constexpr uint32_t NOTIFY_HOOK_STATE = 0;
constexpr uint32_t NOTIFY_DTMF_KEY = 1;
constexpr uint32_t NOTIFY_PSTN_RING = 2;
constexpr uint32_t NOTIFY_PSTN_INUSE = 3;
constexpr uint32_t NOTIFY_PSTN_NOLINE = 4;
constexpr uint32_t NOTIFY_VOIP_STATE = 5;
constexpr uint32_t NOTIFY_JACK_SWAP = 6;
constexpr uint32_t NOTIFY_OPEN_DEVICE = 7;
constexpr uint32_t NOTIFY_CLOSE_DEVICE = 8;
constexpr uint32_t SM_INITIALIZED = 9;
constexpr uint32_t NOTIFY_DUMMY_BIT = 10;
constexpr uint32_t PRODUCTION_TEST_DC_DECREASE_REPORT = 11;
constexpr uint32_t PRODUCTION_TEST_HYBRID_REPORT = 12;
constexpr uint32_t NOTIFY_KEYPAD_EVENT = 13;
constexpr uint32_t NOTIFY_PHONE_DTMF_KEY = 14;
constexpr uint32_t NOTIFY_AUX_BUTTON_EVENT = 15;
constexpr uint32_t NOTIFY_HW_CARD_PROPERTIES = 16;
constexpr uint32_t NOTIFY_CARD_CAPABILITIES = 17;

// Whether an IMM's Info is a digit key of the telephone (its character):
// the lines that pass such a message on do not show it, since it may be part
// of a PIN keyed into the IVR.
constexpr bool ImmInfoIsKeyDigit(uint32_t type, uint32_t message, uint32_t info) {
    return type == MSG_TYPE_HW_EVENT &&
           (message == NOTIFY_DTMF_KEY || message == NOTIFY_PHONE_DTMF_KEY) && info >= '0' &&
           info <= '9';
}

// First byte of Str1 in NOTIFY_AUX_BUTTON_EVENT (the adapter's record button).
constexpr uint8_t AUX_BUTTON_START_RECORD = 1;
constexpr uint8_t AUX_BUTTON_STOP_RECORD = 2;

// IMM.Message of MSG_TYPE_ERROR
constexpr uint32_t ERROR_UNKNOWN_USER = 9;

// IMM.Message of MSG_TYPE_AGENT_EVENT
constexpr uint32_t NotifyAgentStatus = 1;
constexpr uint32_t OOBDtmf = 3;
constexpr uint32_t PlaybackSignalRequest = 4;

// IMM.Message of MSG_TYPE_IVR_EVENT
constexpr uint32_t IVR_START = 0;
constexpr uint32_t IVR_TERMINATE = 1;
constexpr uint32_t IVR_PLAY_SOUND = 2;
constexpr uint32_t IVR_STOP_SOUND = 3;
constexpr uint32_t IVR_STORE_REMINDER_PATH = 4;
constexpr uint32_t IVR_CM_CONNECT_TO = 5;
constexpr uint32_t IVR_TERMINATE_REQUEST = 6;
constexpr uint32_t IVR_CM_GOTO_VOICE_MAIL = 7;
constexpr uint32_t IVR_SET_TIMEOUT_FOR_LEAVE_MESSAGE_MODE = 8;
constexpr uint32_t IVR_MESSAGE_RECORDING_BEGAN = 9;
constexpr uint32_t IVR_MESSAGE_RECORDED = 10;

// IMM.Message of MSG_TYPE_PT_EVENT (production test)
constexpr uint32_t PT_SEND_PSTN_START_RING = 0;
constexpr uint32_t PT_SEND_PSTN_STOP_RING = 1;
constexpr uint32_t PT_SEND_GET_RING_STATE = 2;
constexpr uint32_t PT_SEND_SET_VOIP_STATE = 3;
constexpr uint32_t PT_SEND_SET_PSTN_STATE = 4;
constexpr uint32_t PT_SEND_SET_JACK_SWAP_ON = 5;
constexpr uint32_t PT_SEND_SET_JACK_SWAP_OFF = 6;
constexpr uint32_t PT_SEND_SET_DUMMY_DC_LOAD_ON = 7;
constexpr uint32_t PT_SEND_SET_DUMMY_DC_LOAD_OFF = 8;
constexpr uint32_t PT_SEND_SET_CID_TRANSMISSION_MODE_ON = 9;
constexpr uint32_t PT_SEND_SET_CID_TRANSMISSION_MODE_OFF = 10;
constexpr uint32_t PT_SEND_IS_PSTN_LINE_PRESENT = 11;
constexpr uint32_t PT_SEND_STOP_STATE_MACHINE = 12;
constexpr uint32_t PT_SEND_START_STATE_MACHINE = 13;
constexpr uint32_t PT_SEND_RETURN_DEFAULT_STATE = 14;
constexpr uint32_t PT_SEND_GET_HW_TYPE = 15;
constexpr uint32_t PT_SEND_GET_HW_CAPABILITIES = 16;
constexpr uint32_t PT_SEND_SET_PSTN_FULL_SAMPLING_STATE = 17;
constexpr uint32_t PT_INIT_MEMORY_SPACE = 18;

// Part flags of the IMM's bus form: which parts follow the bus header, in
// the order Str1, Str2, Str3, Data, then the extra word.
constexpr uint32_t IMM_PART_STR1 = 0x01;
constexpr uint32_t IMM_PART_STR2 = 0x02;
constexpr uint32_t IMM_PART_STR3 = 0x04;
constexpr uint32_t IMM_PART_DATA = 0x08;
constexpr uint32_t IMM_PART_EXTRA = 0x10;
