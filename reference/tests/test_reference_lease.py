"""The reference service on its own: leases between accounts, and their end."""

import asyncio
import re
from datetime import datetime, timedelta, timezone

from tests.e2e.reference_client import Api, leased, on_a_lease, run, ssh_connection


MACHINE_ID = re.compile(r"tw_[0-9a-f]{16}")


def test_lease_lifecycle_between_two_accounts(service):
    async def scenario():
        first, lease = await leased(service)
        assert MACHINE_ID.fullmatch(lease["machine"]) and lease["id"]
        expires = datetime.strptime(lease["expires_at"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
        assert timedelta(minutes=59) < expires - datetime.now(timezone.utc) <= timedelta(hours=1)
        state = await first.me()
        assert state["machine"] == lease["machine"] and state["lease"] == lease and state["state"] == "running"
        assert await first.lease(lease["machine"]) == (200, lease)

        second = await Api(service).login()
        assert (await second.me())["busy"] is True
        assert (await second.lease())[0] == 409
        assert await second.lease("tw_0123456789abcdef") == (404, {"error": "machine not found"})
        assert await second.call("POST", "/v1/release", {"lease": lease["id"]}) == \
            (409, {"error": "current lease is required"})

        assert await first.call("POST", "/v1/release", {"lease": "other"}) == \
            (409, {"error": "current lease is required"})
        assert await first.call("POST", "/v1/release", {"lease": lease["id"]}) == (200, {})
        state = await first.me()
        assert state["machine"] == lease["machine"] and state["state"] == "stopped" and "lease" not in state
        assert (await first.call("POST", "/v1/release", {"lease": lease["id"]}))[0] == 409

        status, taken = await second.lease(lease["machine"])
        assert status == 200 and taken["machine"] == lease["machine"] and taken["id"] != lease["id"]
        assert (await first.me())["busy"] is True

    run(scenario())


def test_lease_ends_when_its_time_is_up(start_service):
    service = start_service("--approve-all", "--lease-time", "1.5")

    async def scenario(api, lease):
        _, started = await api.start(lease["id"], ["/bin/bash", "-c", "sleep 30"])
        async with ssh_connection(service, api, lease["id"]) as (connection, _):
            await asyncio.wait_for(connection.wait_closed(), 5)
        assert (await api.finished(started["id"], timeout=5))["exit_code"] == 137
        state = await api.me()
        assert "lease" not in state and state["state"] == "stopped"
        assert (await api.start(lease["id"], ["/bin/true"]))[0] == 409

    on_a_lease(service, scenario)
