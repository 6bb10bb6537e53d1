-- SPDX-License-Identifier: ISC
-- wrk script: every send carries 16 requests; wrk counts each answer as a request.
init = function(args)
	local batch = {}
	for i = 1, 16 do
		batch[i] = wrk.format(nil, "/")
	end
	pipelined = table.concat(batch)
end

request = function()
	return pipelined
end
