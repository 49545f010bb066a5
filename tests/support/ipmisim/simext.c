/*
 * A loadlib module for ipmi_sim: the answers the simulator does not give of
 * itself, taken from a values file that a test rewrites while the sim runs.
 *
 *   loadlib "/path/simext.so" "/path/to/sim.values"
 *
 * Answered here, in place of the sim's own handlers:
 *   Get Chassis Status (netfn 00h, cmd 01h): power state, faults, restore
 *     policy, last power event, intrusion, lockout, drive and cooling faults;
 *   Get Watchdog Timer (netfn 06h, cmd 25h): the whole 8-byte answer (the
 *     sim's own is two bytes short);
 *   DCMI Get Power Reading (netfn 2Ch, group DCh, cmd 02h), only while the
 *     values say dcmi = 1; otherwise C1h, as a BMC without DCMI answers;
 *   Reserve SDR Repository (netfn 0Ah, cmd 22h), only where the values say
 *     sdr_shared_reservation = 1 when the sim starts: always reservation
 *     0000h, which the sim's own reads take and nothing cancels. One sim
 *     then stands for many BMCs whose sessions read their records at once:
 *     with the one reservation of the sim's repository, each would cancel
 *     the others'.
 *
 * The file is read afresh for every command, so a test that has replaced it
 * (write a new file, rename it into place) sees its values in the very next
 * answer, with no console round trip to wait for. Lines are "key = value"
 * with C-style numbers; unknown keys and malformed lines are ignored, and a
 * missing file gives every value 0. The keys are listed in README.md.
 */
#include <OpenIPMI/ipmi_msgbits.h>
#include <OpenIPMI/mcserv.h>
#include <OpenIPMI/serv.h>
#include <ctype.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define CC_INVALID_COMMAND 0xc1
#define DCMI_GROUP 0xdc
#define DCMI_GET_POWER_READING 0x02

static char values_path[4096];

struct values {
    /* Chassis */
    unsigned power_on, power_overload, interlock, power_fault, power_control_fault;
    unsigned restore_policy, last_power_event;
    unsigned intrusion, front_panel_lockout, drive_fault, cooling_fault;
    unsigned chassis_completion;
    /* Watchdog */
    unsigned watchdog_use, watchdog_running, watchdog_dont_log, watchdog_action;
    unsigned watchdog_pretimeout_interrupt, watchdog_pretimeout_interval, watchdog_expiration_flags;
    unsigned watchdog_initial, watchdog_present, watchdog_completion;
    /* DCMI */
    unsigned dcmi, dcmi_completion, dcmi_current, dcmi_minimum, dcmi_maximum, dcmi_average;
    unsigned dcmi_timestamp, dcmi_period_ms, dcmi_active;
    /* The SDR repository, read once at the start */
    unsigned sdr_shared_reservation;
};

#define KEY(name) {#name, offsetof(struct values, name)}
static const struct {
    const char *name;
    size_t offset;
} keys[] = {
    KEY(power_on),
    KEY(power_overload),
    KEY(interlock),
    KEY(power_fault),
    KEY(power_control_fault),
    KEY(restore_policy),
    KEY(last_power_event),
    KEY(intrusion),
    KEY(front_panel_lockout),
    KEY(drive_fault),
    KEY(cooling_fault),
    KEY(chassis_completion),
    KEY(watchdog_use),
    KEY(watchdog_running),
    KEY(watchdog_dont_log),
    KEY(watchdog_action),
    KEY(watchdog_pretimeout_interrupt),
    KEY(watchdog_pretimeout_interval),
    KEY(watchdog_expiration_flags),
    KEY(watchdog_initial),
    KEY(watchdog_present),
    KEY(watchdog_completion),
    KEY(dcmi),
    KEY(dcmi_completion),
    KEY(dcmi_current),
    KEY(dcmi_minimum),
    KEY(dcmi_maximum),
    KEY(dcmi_average),
    KEY(dcmi_timestamp),
    KEY(dcmi_period_ms),
    KEY(dcmi_active),
    KEY(sdr_shared_reservation),
};

static char *trim(char *s)
{
    char *end;
    while (isspace((unsigned char)*s))
        s++;
    end = s + strlen(s);
    while (end > s && isspace((unsigned char)end[-1]))
        *--end = '\0';
    return s;
}

static void read_values(struct values *v)
{
    char line[256];
    FILE *f;

    memset(v, 0, sizeof *v);
    f = fopen(values_path, "r");
    if (f == NULL)
        return;
    while (fgets(line, sizeof line, f) != NULL) {
        char *eq = strchr(line, '='), *key, *value, *end;
        unsigned long n;
        size_t i;
        if (line[0] == '#' || eq == NULL)
            continue;
        *eq = '\0';
        key = trim(line);
        value = trim(eq + 1);
        n = strtoul(value, &end, 0);
        if (*value == '\0' || *end != '\0')
            continue;
        for (i = 0; i < sizeof keys / sizeof keys[0]; i++) {
            if (strcmp(key, keys[i].name) == 0)
                *(unsigned *)((char *)v + keys[i].offset) = (unsigned)n;
        }
    }
    fclose(f);
}

static void put16(unsigned char *p, unsigned v)
{
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
}

static void put32(unsigned char *p, unsigned v)
{
    put16(p, v & 0xffff);
    put16(p + 2, v >> 16);
}

static void chassis_status(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len, void *cb_data)
{
    struct values v;
    (void)mc;
    (void)msg;
    (void)cb_data;
    read_values(&v);
    if (v.chassis_completion != 0) {
        rdata[0] = v.chassis_completion;
        *rdata_len = 1;
        return;
    }
    rdata[0] = 0;
    rdata[1] = (v.power_on & 1) | (v.power_overload & 1) << 1 | (v.interlock & 1) << 2 | (v.power_fault & 1) << 3 |
               (v.power_control_fault & 1) << 4 | (v.restore_policy & 3) << 5;
    rdata[2] = v.last_power_event & 0x1f;
    rdata[3] = (v.intrusion & 1) | (v.front_panel_lockout & 1) << 1 | (v.drive_fault & 1) << 2 |
               (v.cooling_fault & 1) << 3;
    *rdata_len = 4;
}

static void watchdog_timer(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len, void *cb_data)
{
    struct values v;
    (void)mc;
    (void)msg;
    (void)cb_data;
    read_values(&v);
    if (v.watchdog_completion != 0) {
        rdata[0] = v.watchdog_completion;
        *rdata_len = 1;
        return;
    }
    rdata[0] = 0;
    rdata[1] = (v.watchdog_use & 7) | (v.watchdog_running & 1) << 6 | (v.watchdog_dont_log & 1) << 7;
    rdata[2] = (v.watchdog_action & 7) | (v.watchdog_pretimeout_interrupt & 7) << 4;
    rdata[3] = v.watchdog_pretimeout_interval & 0xff;
    rdata[4] = v.watchdog_expiration_flags & 0x3e;
    put16(rdata + 5, v.watchdog_initial);
    put16(rdata + 7, v.watchdog_present);
    *rdata_len = 9;
}

static void dcmi_command(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len, void *cb_data)
{
    struct values v;
    (void)mc;
    (void)cb_data;
    read_values(&v);
    if (!v.dcmi || msg->cmd != DCMI_GET_POWER_READING) {
        rdata[0] = CC_INVALID_COMMAND;
        *rdata_len = 1;
        return;
    }
    rdata[1] = DCMI_GROUP;
    if (v.dcmi_completion != 0) {
        rdata[0] = v.dcmi_completion;
        *rdata_len = 2;
        return;
    }
    rdata[0] = 0;
    put16(rdata + 2, v.dcmi_current);
    put16(rdata + 4, v.dcmi_minimum);
    put16(rdata + 6, v.dcmi_maximum);
    put16(rdata + 8, v.dcmi_average);
    put32(rdata + 10, v.dcmi_timestamp != 0 ? v.dcmi_timestamp : (unsigned)time(NULL));
    put32(rdata + 14, v.dcmi_period_ms);
    rdata[18] = (v.dcmi_active & 1) << 6;
    *rdata_len = 19;
}

static void shared_reservation(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len,
                               void *cb_data)
{
    (void)mc;
    (void)msg;
    (void)cb_data;
    rdata[0] = 0;
    put16(rdata + 1, 0);
    *rdata_len = 3;
}

int ipmi_sim_module_print_version(sys_data_t *sys, char *options)
{
    (void)sys;
    (void)options;
    printf("simext: chassis status, watchdog timer and DCMI power reading from a values file\n");
    return 0;
}

int ipmi_sim_module_init(sys_data_t *sys, const char *options)
{
    struct values v;
    int rv;
    (void)sys;
    if (options == NULL || options[0] == '\0' || strlen(options) >= sizeof values_path) {
        fprintf(stderr, "simext: the loadlib options must name the values file\n");
        return EINVAL;
    }
    strcpy(values_path, options);
    read_values(&v);
    rv = ipmi_emu_register_cmd_handler(IPMI_CHASSIS_NETFN, IPMI_GET_CHASSIS_STATUS_CMD, chassis_status, NULL);
    if (rv == 0)
        rv = ipmi_emu_register_cmd_handler(IPMI_APP_NETFN, IPMI_GET_WATCHDOG_TIMER_CMD, watchdog_timer, NULL);
    if (rv == 0 && v.sdr_shared_reservation)
        rv = ipmi_emu_register_cmd_handler(IPMI_STORAGE_NETFN, IPMI_RESERVE_SDR_REPOSITORY_CMD, shared_reservation,
                                           NULL);
    if (rv != 0) {
        fprintf(stderr, "simext: cannot register a command handler: %d\n", rv);
        return rv;
    }
    ipmi_emu_register_group_extension_handler(DCMI_GROUP, dcmi_command, NULL);
    return 0;
}
